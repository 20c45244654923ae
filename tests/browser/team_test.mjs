// The team console in a real browser (Debian's chromium, or firefox-esr), driven by
// puppeteer-core, against mosquitto on loopback, two real agents and `tova-ctl console --team`
// over HTTPS with a certificate made here: logins with password and second factor (set up in
// the page, the code computed here from the secret the page shows), lock-out, logout, idle
// expiry, the operators' page, and the roles checked at the server also for raw WebSocket
// messages. At the end the logs are searched for the passwords and secrets. Everything it
// starts it stops.
//
//   node team_test.mjs --bin DIR [--browser chromium|firefox]
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import process from 'node:process';

import { browserTest, freePort, stop, waitFor, wsTry as wsTryAny } from './kit.mjs';

const t = await browserTest({ name: 'team_test', usage: '--bin DIR [--browser chromium|firefox]', browsers: ['chromium', 'firefox'] });
const { bin, browserName, work, children, check, step, start } = t;
// The console's certificate is made here.
const launchBrowser = () => t.launchBrowser({ acceptInsecureCerts: true });
// The console's WebSocket over TLS.
const wsTry = (port, options, ms) => wsTryAny(port, { ...options, tls: true }, ms);

// The code of an authenticator app for a Base32 secret at a Unix time.
function totp(secret, unixSeconds = Date.now() / 1000) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret.replace(/[\s=-]/g, '').toUpperCase()) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(unixSeconds / 30)));
  const h = crypto.createHmac('sha1', key).update(counter).digest();
  const o = h[19] & 15;
  return String((h.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, '0');
}

// An HTTPS request as any program could send it: the status and the body.
function request(port, { method = 'GET', path: p = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port, method, path: p, headers, rejectUnauthorized: false }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const passwords = { anna: 'Anna-Geheim-7731xq', bert: 'Bert-Kennwort-4410zp', carl: 'Carl-Passwort-9902kk', vera: 'Vera-Zugang-3377mm' };
const secrets = [];  // the TOTP secrets the page showed
const recoveryCodes = [];
const tokens = [];   // session cookies and page tokens

let browser;
try {
  console.log(`browser: ${browserName}`);
  step('mosquitto, a signing key, two agents');
  const { broker } = await t.startMosquitto();
  const keys = t.keygen();
  const agents = await t.startAgents(['buero-1', 'kasse-1'], broker, keys.pub);

  step('a throwaway certificate, the operators');
  const cert = path.join(work, 'cert.pem');
  const key = path.join(work, 'key.pem');
  const ssl = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1']);
  if (ssl.status !== 0) throw new Error(`openssl: ${ssl.stderr}`);
  const ctlEnv = t.ctlEnv(broker);
  const ops = [['anna', 'admin', [], 'Anna Beispiel'], ['bert', 'operator', ['buero-*'], 'Bert'], ['carl', 'operator', [], 'Carl'],
    ['vera', 'viewer', [], 'Vera']];
  for (const [name, role, pats, display] of ops) {
    const pw = path.join(work, `pw-${name}`);
    fs.writeFileSync(pw, `${passwords[name]}\n`, { mode: 0o600 });
    const args = ['operator', 'add', name, '--role', role, '--display', display, '--password-file', pw];
    if (pats.length) args.push('--agents', ...pats);
    const r = spawnSync(path.join(bin, 'tova-ctl'), args, { env: { PATH: process.env.PATH, ...ctlEnv } });
    if (r.status !== 0) throw new Error(`operator add ${name}: ${r.stderr}`);
    fs.rmSync(pw);
  }

  step('tova-ctl console --team over HTTPS');
  const startTeam = async (extra) => {
    const port = await freePort();
    const proc = start('team console', path.join(bin, 'tova-ctl'),
      ['console', '--team', '--listen', `127.0.0.1:${port}`, '--cert', cert, '--cert-key', key, ...extra], ctlEnv);
    await waitFor('the team console', () => proc.out.includes(`tova-ctl console: https://127.0.0.1:${port}/`));
    return [proc, port];
  };
  const [team, port] = await startTeam([]);
  const origin = `https://127.0.0.1:${port}`;
  const plain = spawnSync(path.join(bin, 'tova-ctl'), ['console', '--team', '--listen', '0.0.0.0:0'],
    { env: { PATH: process.env.PATH, ...ctlEnv }, timeout: 10000 });
  check(plain.status !== 0 && /only over HTTPS/.test(plain.stderr), `plain HTTP beyond loopback refused (${String(plain.stderr).trim()})`);

  browser = await launchBrowser();
  console.log(`browser version: ${await browser.version()}`);
  const pageErrors = [];
  const newPage = async (context) => {
    const p = await (context || browser).newPage();
    await p.setViewport({ width: 1400, height: 900 });
    p.on('pageerror', (e) => pageErrors.push(String(e)));
    return p;
  };
  const visible = (p, sel) => p.$eval(sel, (e) => !e.hidden && e.offsetParent !== null).catch(() => false);
  const text = (p, sel) => p.$eval(sel, (e) => e.textContent).catch(() => '');
  const passwordStep = async (p, name, pw) => {
    await waitFor('the login form', () => visible(p, '#password-step'));
    await p.$eval('#name', (e) => { e.value = ''; });
    await p.type('#name', name);
    await p.type('#password', pw);
    await p.click('#login');
  };
  // Logs in a first time: the password, the app set up from the key the page shows, a wrong
  // code, the right one, the recovery codes; returns the secret.
  const enrol = async (p, name) => {
    await p.goto(`${origin}/`, { waitUntil: 'domcontentloaded' });
    await passwordStep(p, name, passwords[name]);
    await waitFor('the enrolment', () => visible(p, '#enrol-step'));
    const secret = (await text(p, '#secret')).trim();
    secrets.push(secret);
    const qr = await waitFor('the QR code', () => p.$eval('#qr', (e) => e.complete && e.naturalWidth > 0), 5000).catch(() => false);
    let wrong = '000000';
    if (wrong === totp(secret) || wrong === totp(secret, Date.now() / 1000 - 30) || wrong === totp(secret, Date.now() / 1000 + 30)) wrong = '999999';
    await p.type('#enrol-code', wrong);
    await p.click('#send-enrol');
    await waitFor('the wrong code refused', async () => (await text(p, '#error')) === 'wrong code');
    await p.type('#enrol-code', totp(secret));
    await p.click('#send-enrol');
    await waitFor('the recovery codes', () => visible(p, '#recovery-step'));
    const codes = await p.$$eval('#recovery li', (ls) => ls.map((l) => l.textContent));
    recoveryCodes.push(...codes);
    await p.click('#continue');
    await waitFor('the console', () => p.$('#agents-rows'));
    return { secret, qr, codes };
  };
  const sessionOf = async (p) => {
    const cookies = await p.cookies();
    const c = cookies.find((k) => k.name === '__Host-tova_session');
    const token = await p.evaluate(() => localStorage.getItem('tova_team_token'));
    if (c) tokens.push(c.value);
    if (token) tokens.push(token);
    return { cookie: c, token };
  };
  const stateOf = (p, name) => text(p, `tr[data-name="${name}"] .c-state`);

  step('login: a wrong password, then enrolment of the second factor');
  const page = await newPage();
  await page.goto(`${origin}/`, { waitUntil: 'domcontentloaded' });
  check(await visible(page, '#password-step'), 'without a session / is the login');
  await passwordStep(page, 'anna', 'not-the-password');
  await waitFor('the wrong password refused', async () => (await text(page, '#error')) === 'wrong name or password');
  check(true, 'a wrong password: "wrong name or password"');
  const anna = await enrol(page, 'anna');
  check(/^[A-Z2-7]{4}( [A-Z2-7]{1,4})+$/.test(anna.secret), `the key shown as text in groups (${anna.secret.length} characters)`);
  check(anna.qr, 'the QR code drawn by the server is shown');
  check(anna.codes.length === 10 && anna.codes.every((c) => /^[a-z2-7]{4}(-[a-z2-7]{4}){3}$/.test(c)), 'ten recovery codes shown once');
  await waitFor('the agents', async () => (await stateOf(page, 'buero-1')) === 'online' && (await stateOf(page, 'kasse-1')) === 'online');
  check(true, 'logged in: both agents listed online');
  await waitFor('the header', async () => (await text(page, '#who')) === 'Anna Beispiel (admin)');
  check(true, 'the header names the operator and the role');
  check(await visible(page, '#admin-link'), 'an admin gets the link to the operators');
  const annaSession = await sessionOf(page);
  const c = annaSession.cookie;
  check(c && c.httpOnly && c.secure && c.sameSite === 'Strict' && c.path === '/' && !c.expires || (c && c.expires === -1),
    `the session cookie: HttpOnly, Secure, SameSite=Strict, a session cookie (${JSON.stringify(c && { h: c.httpOnly, s: c.secure, ss: c.sameSite })})`);
  check(/^[0-9a-f]{64}$/.test(annaSession.token || ''), 'the page keeps its token in localStorage');

  step('the operators\' page');
  const admin = await newPage();
  await admin.goto(`${origin}/admin.html`, { waitUntil: 'domcontentloaded' });
  await waitFor('the operators', async () => (await admin.$$('#operator-rows tr')).length === 4);
  const twoFa = (n) => text(admin, `#operator-rows tr[data-name="${n}"] .c-2fa`);
  check((await twoFa('anna')).startsWith('on') && (await twoFa('bert')) === 'off', `2FA state: anna ${await twoFa('anna')}, bert ${await twoFa('bert')}`);
  await admin.type('#new-name', 'dora');
  await admin.type('#new-display', 'Dora');
  await admin.select('#new-role', 'viewer');
  await admin.type('#new-password', 'Dora-Anfang-5512rt');
  passwords.dora = 'Dora-Anfang-5512rt';
  await admin.click('#add');
  await waitFor('dora listed', async () => (await admin.$$('#operator-rows tr')).length === 5);
  check((await twoFa('dora')) === 'off', 'an operator added in the page, without a second factor yet');
  await admin.click('#operator-rows tr[data-name="dora"] button[data-op="remove"]');
  await waitFor('dora gone', async () => (await admin.$$('#operator-rows tr')).length === 4);
  check(true, 'an operator removed in the page');
  const listed = await request(port, { path: '/api/operators', headers: { Cookie: `__Host-tova_session=${c.value}`, 'X-Tova-Token': annaSession.token } });
  check(listed.status === 200 && !/argon2|totpSecret|secret/i.test(listed.text), 'the list of operators holds no hash and no secret');
  const noToken = await request(port, { path: '/api/operators', headers: { Cookie: `__Host-tova_session=${c.value}` } });
  check(noToken.status === 401, `the cookie alone does not do: ${noToken.status}`);
  const crossSite = await request(port, {
    method: 'POST', path: '/api/operators', body: JSON.stringify({ op: 'remove', name: 'vera' }),
    headers: { Cookie: `__Host-tova_session=${c.value}`, 'X-Tova-Token': annaSession.token, Origin: 'https://evil.example', 'Content-Type': 'application/json' },
  });
  check(crossSite.status === 403, `a change from another origin refused: ${crossSite.status}`);
  await admin.close();

  step('lock-out after repeated failures');
  const lp = await newPage(await browser.createBrowserContext());
  await lp.goto(`${origin}/`, { waitUntil: 'domcontentloaded' });
  for (let i = 0; i < 5; i++) {
    await passwordStep(lp, 'carl', `wrong-${i}-password`);
    await waitFor(`failure ${i + 1}`, async () => (await text(lp, '#error')) !== '');
    await lp.$eval('#error', (e) => { e.textContent = ''; });
  }
  await passwordStep(lp, 'carl', passwords.carl);
  const lockText = await waitFor('the lock-out', async () => { const t = await text(lp, '#error'); return t && t; });
  check(/^too many failed logins; try again in \d+ min( \d+ s)?$/.test(lockText), `the right password refused while locked: "${lockText}"`);

  step('operator and viewer: roles checked at the server');
  const ctxB = await browser.createBrowserContext();
  const pb = await newPage(ctxB);
  await enrol(pb, 'bert');
  const bert = await sessionOf(pb);
  await waitFor('bert\'s header', async () => (await text(pb, '#who')) === 'Bert (operator)');
  check(!(await visible(pb, '#admin-link')), 'no operators\' link for an operator');
  const ctxV = await browser.createBrowserContext();
  const pv = await newPage(ctxV);
  await enrol(pv, 'vera');
  const vera = await sessionOf(pv);
  // The page: the viewer picks an agent and runs a command; the server refuses it.
  await waitFor('agents for vera', async () => (await stateOf(pv, 'buero-1')) === 'online');
  await pv.click('tr[data-name="buero-1"] input[type=checkbox]');
  await pv.type('#line', 'echo from-vera');
  await pv.click('#run');
  const veraError = await waitFor('the refusal', async () => { const t = await text(pv, '#form-error'); return /may not/.test(t) && t; });
  check(veraError === 'vera (viewer) may not run commands on buero-1', `the page shows the server's refusal: ${veraError}`);

  const raw = async (who, requests) => wsTry(port, {
    origin, cookie: `__Host-tova_session=${who.cookie.value}`,
    messages: [JSON.stringify({ t: 'auth', key: who.token }), ...requests.map((r) => JSON.stringify(r))],
  });
  const run = (agent, line) => ({ t: 'run', agents: [agent], mode: 'words', line, unbound: true });
  const cases = [
    ['a viewer\'s run', vera, run('buero-1', 'echo v'), /"t":"error","text":"[^"]*vera[^"]*may not run commands on[^"]*buero-1/],
    ['a viewer\'s session code', vera, { t: 'code', ttl: '1h' }, /"t":"error","text":"[^"]*may not make session codes/],
    ['an operator\'s run outside their patterns', bert, run('kasse-1', 'echo b'), /"t":"error","text":"[^"]*bert[^"]*may not run commands on[^"]*kasse-1/],
    ['an operator\'s revoke of a code', bert, { t: 'revoke', account: 'x' }, /"t":"error","text":"[^"]*may not revoke/],
    ['a request type the roles do not know', bert, { t: 'frobnicate' }, /"t":"error","text":"[^"]*may not make the request/],
  ];
  for (const [what, who, req, refused] of cases) {
    const got = await raw(who, [req]);
    check(got.status === 101 && got.messages.some((m) => refused.test(m)) && !got.messages.some((m) => m.includes('"t":"run"')),
      `raw WebSocket: ${what} refused (${got.messages.find((m) => m.includes('"t":"error"')) || got.messages.join(' ')})`);
  }
  const allowed = await raw(bert, [run('buero-1', 'echo allowed')]);
  check(allowed.messages.some((m) => m.includes('"t":"run"') && m.includes('buero-1')), 'an operator\'s run inside their patterns goes out');
  const wrongOrigin = await wsTry(port, { origin: 'https://evil.example', cookie: `__Host-tova_session=${bert.cookie.value}`, messages: ['{}'] });
  check(wrongOrigin.status === 403, `a WebSocket from another origin refused: ${wrongOrigin.status}`);
  const cookieOnly = await wsTry(port, { origin, cookie: `__Host-tova_session=${bert.cookie.value}`, messages: [JSON.stringify({ t: 'auth', key: 'f'.repeat(64) })] });
  check(cookieOnly.messages.some((m) => m.includes('"t":"denied"')) && !cookieOnly.messages.some((m) => m.includes('"t":"hello"')),
    'the cookie without the page\'s token is not admitted');
  const noCookie = await wsTry(port, { origin, messages: [JSON.stringify({ t: 'auth', key: bert.token })] });
  check(noCookie.status === 401, `the token without the cookie is not admitted: ${noCookie.status}`);

  step('an operator removed on the command line is logged out');
  const removed = spawnSync(path.join(bin, 'tova-ctl'), ['operator', 'remove', 'vera'], { env: { PATH: process.env.PATH, ...ctlEnv } });
  check(removed.status === 0, `operator remove vera: ${String(removed.stderr).trim()}`);
  const removedText = await waitFor('vera\'s page told', async () => { const t = await text(pv, '#link'); return /removed/.test(t) && t; }, 15000);
  check(true, `her open page is told: "${removedText}"`);
  check((await raw(vera, [{ t: 'show', agent: 'buero-1', id: 'x' }])).status === 401, 'her session is gone');

  step('logout; a second login with a code, and with a recovery code');
  await pb.click('#logout');
  await waitFor('the login page after logout', () => visible(pb, '#password-step'));
  check(true, 'logout leads to the login');
  const after = await raw(bert, [run('buero-1', 'echo again')]);
  check(after.status === 401, `the session ended at logout: the old cookie gets ${after.status}`);
  await passwordStep(pb, 'bert', passwords.bert);
  await waitFor('the code step', () => visible(pb, '#code-step'));
  await pb.type('#code', '12345');
  await pb.click('#send-code');
  await waitFor('a wrong code refused', async () => (await text(pb, '#error')) === 'wrong code');
  // The enrolment used this step's code; the next step's is accepted already (a clock a step ahead).
  await pb.type('#code', totp(secrets[1], Date.now() / 1000 + 30));
  await pb.click('#send-code');
  await waitFor('bert in again', async () => (await text(pb, '#who')) === 'Bert (operator)');
  check(true, 'a code of the app logs in');
  await pb.click('#logout');
  await waitFor('logged out', () => visible(pb, '#password-step'));
  await passwordStep(pb, 'bert', passwords.bert);
  await waitFor('the code step', () => visible(pb, '#code-step'));
  await pb.type('#code', recoveryCodes[10]);
  await pb.click('#send-code');
  await waitFor('bert in by a recovery code', async () => (await text(pb, '#who')) === 'Bert (operator)');
  check(true, 'a recovery code logs in');
  await sessionOf(pb);
  await browser.close();
  browser = null;
  const endteam = await stop(team);
  check(endteam.code === 0, `the console ends in order on SIGTERM (${JSON.stringify(endteam)})`);

  step('idle expiry');
  const [team2, port2] = await startTeam(['--idle', '2s']);
  browser = await launchBrowser();
  const pi = await newPage();
  await pi.goto(`https://127.0.0.1:${port2}/`, { waitUntil: 'domcontentloaded' });
  await passwordStep(pi, 'anna', passwords.anna);
  await waitFor('the code step', () => visible(pi, '#code-step'));
  await pi.type('#code', recoveryCodes[0]);
  await pi.click('#send-code');
  await waitFor('anna in', async () => (await text(pi, '#who')) === 'Anna Beispiel (admin)');
  await sessionOf(pi);
  const idleText = await waitFor('the session to end', async () => { const t = await text(pi, '#link'); return /without activity/.test(t) && t; }, 10000);
  check(true, `after the idle time the page is told: "${idleText}"`);
  await pi.reload({ waitUntil: 'domcontentloaded' });
  check(await waitFor('the login after reload', () => visible(pi, '#password-step')), 'a reload after it leads to the login');
  await browser.close();
  browser = null;
  const endteam2 = await stop(team2);
  check(endteam2.code === 0, `the console ends in order on SIGTERM (${JSON.stringify(endteam2)})`);

  step('the logs');
  check(pageErrors.length === 0, `no script errors in the pages (${pageErrors.join('; ')})`);
  const logs = children.map((p) => p.text).join('\n') + fs.readFileSync(path.join(work, 'mosquitto.log'), 'utf8');
  check(/login anna from 127\.0\.0\.1 \(enrolment\)/.test(logs) && /login failed anna from 127\.0\.0\.1 \(password\)/.test(logs) &&
    /logout bert from/.test(logs) && /login locked carl from/.test(logs) && /session expired anna from/.test(logs),
    'logins, failures, lock-outs, logouts and expiry are told');
  const leaked = [...Object.values(passwords), ...secrets, ...secrets.map((s) => s.replace(/ /g, '')), ...recoveryCodes, ...tokens]
    .filter((s) => s && logs.includes(s));
  check(secrets.length === 3 && tokens.length >= 6 && leaked.length === 0,
    `no password, TOTP secret, recovery code or session token in the logs (${secrets.length} secrets, ${tokens.length} tokens searched; ${leaked.length} found)`);
} catch (e) {
  t.fail(e);
}
await t.finish(browser);
