// The web console in a real browser: Debian's chromium (over CDP) or firefox-esr (over WebDriver
// BiDi), driven by puppeteer-core, against a mosquitto on loopback, two real agents and
// `tova-ctl console`. Everything it starts it stops.
//
//   node console_test.mjs --bin DIR [--shot FILE] [--browser chromium|firefox]
//
// DIR holds tova-agent and tova-ctl; FILE gets a screenshot of the page after the runs. The
// browsers are $CHROMIUM (/usr/bin/chromium) and $FIREFOX (/usr/bin/firefox-esr).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';

let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch {
  console.error('console_test: puppeteer-core is missing: run scripts/install-deps (npm ci in tests/browser)');
  process.exit(1);
}

const argv = process.argv.slice(2);
const arg = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const bin = arg('--bin', '');
const shot = arg('--shot', '');
const browserName = arg('--browser', 'chromium');
if (!bin || !['chromium', 'firefox'].includes(browserName)) {
  console.error('usage: node console_test.mjs --bin DIR [--shot FILE] [--browser chromium|firefox]');
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tova-console-test-'));
const children = [];
let failures = 0;

function step(text) {
  console.log(`== ${text}`);
}

function check(ok, what) {
  if (ok) {
    console.log(`ok   ${what}`);
  } else {
    failures++;
    console.log(`FAIL ${what}`);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A child whose standard output and error are kept, to wait for a line and to show on failure.
function start(name, program, args, env) {
  const child = spawn(program, args, { env: { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { name, child, text: '', exited: null };
  for (const s of [child.stdout, child.stderr]) s.on('data', (d) => { proc.text += d.toString(); });
  proc.done = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      proc.exited = { code, signal };
      resolve(proc.exited);
    });
    child.on('error', (e) => {
      proc.text += String(e);
      proc.exited = { code: -1, signal: null };
      resolve(proc.exited);
    });
  });
  children.push(proc);
  return proc;
}

async function waitFor(what, test, ms = 15000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const v = await test();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function stop(proc, signal = 'SIGTERM') {
  if (proc.exited) return proc.exited;
  proc.child.kill(signal);
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), 5000);
  const r = await proc.done;
  clearTimeout(timer);
  return r;
}

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
}

// Headless, each time with a new profile in the work directory, and nothing that would reach
// out of the machine on its own (updates, safe browsing, telemetry, captive portal checks).
let profiles = 0;
function launchBrowser() {
  const userDataDir = path.join(work, `profile-${++profiles}`);
  fs.mkdirSync(userDataDir);
  if (browserName === 'firefox') {
    return puppeteer.launch({
      browser: 'firefox',
      executablePath: process.env.FIREFOX || '/usr/bin/firefox-esr',
      headless: true,
      userDataDir,
      extraPrefsFirefox: {
        'network.captive-portal-service.enabled': false,
        'network.connectivity-service.enabled': false,
        'network.dns.disablePrefetch': true,
        'network.prefetch-next': false,
        'dom.push.connection.enabled': false,
        'extensions.blocklist.enabled': false,
        'browser.region.network.url': '',
        'browser.topsites.contile.enabled': false,
        'toolkit.telemetry.enabled': false,
        'toolkit.telemetry.server': '',
      },
    });
  }
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir,
    // Chromium's sandbox does not start as root.
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-dev-shm-usage',
      '--no-first-run', '--disable-background-networking'],
  });
}

// Elements in an output box other than the page's own frame of rows and its spans of text.
const markupSelector = 'pre *:not(span):not(div.row):not(div.rows):not(div.sizer), pre span *';

// All output of the panel of agent in the newest run, read by scrolling its box from top to
// bottom (the page holds only the lines in view), with the most lines it held at once.
const readPanel = (p, agent) => p.$eval(`#runs .run:first-child .panel[data-agent="${agent}"] pre`, (pre) => {
  const lines = new Map();
  let most = 0;
  const look = () => {
    const rows = pre.querySelectorAll('.row');
    most = Math.max(most, rows.length);
    for (const r of rows) lines.set(Number(r.dataset.i), r.textContent);
  };
  for (let top = 0; ; top += pre.clientHeight) {
    pre.scrollTop = top;
    pre.dispatchEvent(new Event('scroll'));
    look();
    if (top + pre.clientHeight >= pre.scrollHeight) break;
  }
  const n = Math.max(-1, ...lines.keys()) + 1;
  let text = '';
  let missing = 0;
  for (let i = 0; i < n; i++) {
    if (lines.has(i)) text += lines.get(i);
    else missing++;
  }
  return { text, most, missing };
});

let browser;
try {
  console.log(`browser: ${browserName}`);
  step('mosquitto on loopback');
  const port = await freePort();
  const conf = path.join(work, 'mosquitto.conf');
  fs.writeFileSync(conf, [
    `listener ${port} 127.0.0.1`, 'allow_anonymous true', 'set_tcp_nodelay true',
    'persistence false', `log_dest file ${path.join(work, 'mosquitto.log')}`,
    ...(process.getuid() === 0 ? ['user root'] : []), '',
  ].join('\n'));
  start('mosquitto', 'mosquitto', ['-c', conf], {});
  await waitFor('mosquitto', () => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }));
  const broker = `tcp://127.0.0.1:${port}`;

  step('a signing key and two agents');
  fs.mkdirSync(path.join(work, 'keys'), { mode: 0o700 });
  const keygen = spawnSync(path.join(bin, 'tova-ctl'), ['keygen', path.join(work, 'keys')]);
  if (keygen.status !== 0) throw new Error(`keygen: ${keygen.stderr}`);
  const agents = {};
  for (const name of ['buero-1', 'buero-2']) {
    agents[name] = start(name, path.join(bin, 'tova-agent'), [], {
      TOVA_BROKER: broker, TOVA_AGENT_ID: name, TOVA_USER: name,
      TOVA_SIGN_PUB: path.join(work, 'keys', 'tova-ctl.pub'),
    });
  }
  for (const a of Object.values(agents)) {
    await waitFor(`${a.name} ready`, () => a.text.includes('verbunden und bereit'));
  }

  step('tova-ctl console');
  const startConsole = async () => {
    const proc = start('console', path.join(bin, 'tova-ctl'), ['console'], {
      TOVA_CTL_BROKER: broker, TOVA_CTL_KEY: path.join(work, 'keys', 'tova-ctl.key'),
      TOVA_CTL_HISTORY: path.join(work, 'history.sqlite'),
    });
    const link = await waitFor('the console URL', () => {
      const m = /tova-ctl console: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)\n/.exec(proc.text);
      return m && m[1];
    });
    return [proc, link];
  };
  const [ctl, url] = await startConsole();
  const origin = new URL(url).origin;
  check((await get(`${origin}/`)) === 403, 'the page without the token or a cookie: 403');

  browser = await launchBrowser();
  console.log(`browser version: ${await browser.version()}`);
  const page = await browser.newPage();
  await page.setViewport({ width: 1500, height: 1000 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') pageErrors.push(m.text()); });
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  check(page.url() === `${origin}/`, 'the token is traded for a cookie and leaves the address bar');
  check((await get(url)) === 403, 'the token works once');

  step('agents live');
  const stateOf = (name) => page.$eval(`tr[data-name="${name}"] .c-state`, (e) => e.textContent)
    .catch(() => '');
  await waitFor('both agents online', async () =>
    (await stateOf('buero-1')) === 'online' && (await stateOf('buero-2')) === 'online');
  check(true, 'both agents listed online');
  check(/^2 online \/ 2 all/.test(await page.$eval('#counts', (e) => e.textContent)), 'counts 2 online / 2 all');

  step('printf with an escape sequence and markup on both');
  await page.click('#all-shown');
  const hostile = String.raw`printf '\033[31mred\033[0m <script>window.pwned=1</script><b>bold</b> \001\n'`;
  await page.type('#line', hostile);
  await page.keyboard.press('Enter');
  const lastRun = () => page.$eval('#runs .run', (e) => e.dataset.run);
  await waitFor('the printf run to end on both', () => page.$$eval('#runs .run:first-child .panel .outcome',
    (els) => els.length === 2 && els.every((e) => e.dataset.exit !== undefined)));
  const printfRun = await lastRun();
  const panels = await page.$$eval('#runs .run:first-child .panel', (els, markupSelector) => els.map((p) => ({
    agent: p.dataset.agent,
    exit: p.querySelector('.outcome').dataset.exit,
    text: p.querySelector('pre').textContent,
    markup: p.querySelectorAll(markupSelector).length,
  })), markupSelector);
  const expected = '^[[31mred^[[0m <script>window.pwned=1</script><b>bold</b> ^A\n';
  for (const p of panels) {
    check(p.exit === '0', `${p.agent}: exit 0`);
    check(p.text === expected, `${p.agent}: output verbatim with escapes visible (${JSON.stringify(p.text)})`);
    check(p.markup === 0, `${p.agent}: no element made from the output`);
  }
  check(await page.evaluate(() => window.pwned === undefined), 'no script of the output ran');
  check(/2\/2 done, 0 failed/.test(await page.$eval('#runs .run:first-child .progress-text', (e) => e.textContent)),
    'progress of the two agents');
  check((await page.$$eval('#runs .run:first-child .summary tbody.rows tr', (r) => r.length)) === 2,
    'summary table with both agents');

  step("sh -c 'exit 3' on one agent");
  await page.click('#all-shown');  // all off again
  await page.click('tr[data-name="buero-1"] input.pick');
  // Three clicks select the whole line. The older clickCount sends one click that only CDP takes
  // for a triple one; over WebDriver BiDi it is a single click.
  await page.click('#line', { count: 3 });
  await page.keyboard.press('Backspace');
  await page.type('#line', "sh -c 'exit 3'");
  await page.keyboard.press('Enter');
  await waitFor('exit 3', async () => (await lastRun()) !== printfRun &&
    page.$eval('#runs .run:first-child .panel .outcome', (e) => e.dataset.exit === '3'));
  check(await page.$eval('#runs .run:first-child .panel', (e) => e.dataset.agent) === 'buero-1',
    'exit 3 shown, for buero-1 alone');
  check((await page.$eval('#runs .run:first-child .outcome', (e) => e.textContent)).startsWith('exit 3'),
    'the outcome reads exit 3');

  step('an agent killed turns offline');
  await stop(agents['buero-2'], 'SIGKILL');
  await waitFor('buero-2 offline', async () => (await stateOf('buero-2')) === 'offline');
  check(true, 'buero-2 offline on the page');
  check(/^1 online \/ 2 all/.test(await page.$eval('#counts', (e) => e.textContent)), 'counts 1 online / 2 all');
  if (shot) {
    fs.mkdirSync(path.dirname(shot), { recursive: true });
    await page.screenshot({ path: shot, fullPage: true });
    console.log(`screenshot: ${shot}`);
  }

  step('a run for an agent without a session asks first');
  await page.click('tr[data-name="buero-1"] input.pick');  // buero-1 off, buero-2 (offline) on
  await page.click('tr[data-name="buero-2"] input.pick');
  const runsBefore = await page.$$eval('#runs .run', (r) => r.length);
  const asked = new Promise((resolve) => page.once('dialog', async (d) => {
    const text = d.message();
    await d.dismiss();
    resolve(text);
  }));
  await page.click('#line', { count: 3 });
  await page.keyboard.press('Backspace');
  await page.type('#line', 'id');
  await page.keyboard.press('Enter');
  const question = await asked;
  check(/^buero-2: not bound: .*Send the command unbound all the same\?$/s.test(question),
    `the operator is asked (${JSON.stringify(question)})`);
  check((await page.$eval('#form-error', (e) => e.textContent)).startsWith('buero-2: not bound: '),
    'the warning stays on the form');
  check((await page.$$eval('#runs .run', (r) => r.length)) === runsBefore, 'declined: nothing sent');
  await page.click('tr[data-name="buero-2"] input.pick');

  step('a session code, in groups for reading aloud');
  await page.click('#make-code');
  await waitFor('the code', () => page.$eval('#code-text', (e) => e.textContent));
  check(/^[0-9A-Z]{4}-[0-9A-Z]{4}-[0-9A-Z]{4}$/.test(await page.$eval('#code-text', (e) => e.textContent)),
    'a code in three groups');

  step('after a reload: the history and the output again');
  const historyShows = async (p, what) => {
    await waitFor(`${what}: the history`, () => p.$$eval('#history li', (l) => l.length >= 3));
    const items = await p.$$eval('#history li', (l) => l.map((e) => ({
      id: e.dataset.id, agent: e.dataset.agent, cmd: e.querySelector('.cmd').textContent,
      outcome: e.querySelector('.outcome').textContent,
    })));
    check(items.length === 3 && items[0].cmd === 'sh -c "exit 3"' && items[0].outcome.startsWith('exit 3') &&
      items.slice(1).every((i) => i.cmd.startsWith('printf') && i.outcome.startsWith('exit 0')),
      `${what}: history newest first ${JSON.stringify(items.map((i) => [i.agent, i.cmd, i.outcome]))}`);
    const one = items.find((i) => i.agent === 'buero-1' && i.cmd.startsWith('printf'));
    await p.click(`#history li[data-id="${one.id}"]`);
    const sel = `#runs .run[data-run="show-${one.id}"] pre`;
    await waitFor(`${what}: the printf output again`, () => p.$$eval(sel,
      (els) => els.length === 1 && els[0].textContent.length > 0));
    check((await p.$eval(sel, (e) => e.textContent)) === expected, `${what}: the output shown again from the history file`);
  };
  await page.reload({ waitUntil: 'domcontentloaded' });
  await historyShows(page, 'reload');
  check(pageErrors.length === 0, `no errors in the page ${JSON.stringify(pageErrors)}`);

  step('the console ends on SIGTERM');
  await browser.close();
  browser = undefined;
  const end = await stop(ctl);
  check(end.code === 0, `tova-ctl console exit ${JSON.stringify(end)}`);

  step('a new console on the same history file');
  const [ctl2, url2] = await startConsole();
  browser = await launchBrowser();
  const page2 = await browser.newPage();
  await page2.goto(url2, { waitUntil: 'domcontentloaded' });
  await historyShows(page2, 'new console');

  step('a megabyte of output goes in by parts, and its end after all of it');
  await page2.waitForSelector('tr[data-name="buero-1"] input.pick');
  await page2.click('tr[data-name="buero-1"] input.pick');
  await page2.type('#line', `sh -c 'yes ${'x'.repeat(63)} | head -c 1040000; printf end'`);
  await page2.keyboard.press('Enter');
  const big = await waitFor('the megabyte to end', () => page2.$eval('#runs .run:first-child', (r) => {
    const p = r.querySelector('.panel');
    if (!r.querySelector('.run-head').textContent.includes('1040000')) return null;
    if (p.querySelector('.outcome').dataset.exit === undefined) return null;
    const rows = [...p.querySelectorAll('pre .row')];
    return { exit: p.querySelector('.outcome').dataset.exit, last: rows[rows.length - 1].textContent };
  }).catch(() => null), 30000);
  check(big.exit === '0' && big.last === 'end',
    `the end of the megabyte in view when its end shows (exit ${big.exit}, last line ${JSON.stringify(big.last)})`);
  const mib = await readPanel(page2, 'buero-1');
  check(mib.text === `${'x'.repeat(63)}\n`.repeat(1040000 / 64) + 'end',
    `all of the megabyte reachable by scrolling (${mib.text.length} characters, ${mib.missing} lines not seen)`);
  check(mib.most < 200, `the page holds only the lines in view (at most ${mib.most} of ${1040000 / 64} lines)`);

  step('the panel follows the end of the output until the operator scrolls up');
  await page2.click('#line', { count: 3 });
  await page2.keyboard.press('Backspace');
  await page2.type('#line', `sh -c 'printf par; sleep 1; printf "ted\\n"; sleep 1; ` +
    `seq -f "line %g" 1 6000; printf "<i>x</i>\\n"; sleep 2; ` +
    `seq -f "more %g" 1 2000; sleep 2; seq -f "last %g" 1 500'`);
  await page2.keyboard.press('Enter');
  const preSel = '#runs .run:first-child .panel[data-agent="buero-1"] pre';
  const view = () => page2.$eval(preSel, (pre) => {
    const rows = [...pre.querySelectorAll('.row')].map((r) => r.textContent);
    return { rows, top: pre.scrollTop, atEnd: pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 2,
      lines: Math.round(pre.scrollHeight / 16) };
  }).catch(() => ({ rows: [], lines: 0 }));
  await waitFor('the start of a line', async () => (await view()).rows[0] === 'par', 20000);
  await waitFor('the rest of the line', async () => (await view()).rows[0] === 'parted\n', 20000);
  check(true, 'a line that comes in parts is shown as it grows');
  await waitFor('6,000 lines', async () => (await view()).rows.includes('<i>x</i>\n'), 20000);
  let v = await view();
  check(v.atEnd && v.rows[v.rows.length - 1] === '<i>x</i>\n', `after 6,000 lines the end is in view (${v.lines} lines)`);
  check((await page2.$$eval(`${preSel} .row`, (r) => r.filter((e) => e.querySelector('i')).length)) === 0,
    'markup in the output stays text');
  const box = await page2.$(preSel);
  const r = await box.boundingBox();
  await page2.mouse.move(r.x + r.width / 2, r.y + r.height / 2);
  await page2.mouse.wheel({ deltaY: -800 });
  await waitFor('the scroll up', async () => !(await view()).atEnd);
  const up = (await view()).top;
  await waitFor('2,000 more lines', async () => (await view()).lines >= 8001, 20000);
  await new Promise((res) => setTimeout(res, 300));
  v = await view();
  check(!v.atEnd && Math.abs(v.top - up) <= 1 && !v.rows.includes('more 2000\n'),
    `scrolled up, the panel stays where the operator put it (at ${v.top}, was ${up})`);
  await page2.mouse.wheel({ deltaY: 1000000 });
  await waitFor('back at the end', async () => (await view()).atEnd);
  await waitFor('the last lines', async () => (await view()).rows.includes('last 500\n'), 20000);
  v = await view();
  check(v.atEnd, 'scrolled back to the end, the panel follows it again');
  const seq = (what, n) => Array.from({ length: n }, (_, i) => `${what} ${i + 1}\n`).join('');
  const all = await readPanel(page2, 'buero-1');
  check(all.text === 'parted\n' + seq('line', 6000) + '<i>x</i>\n' + seq('more', 2000) + seq('last', 500),
    `all 8,502 lines reachable by scrolling (${all.text.length} characters, ${all.missing} lines not seen)`);
  await browser.close();
  browser = undefined;
  await stop(ctl2);
} catch (e) {
  failures++;
  console.log(`FAIL ${e.stack || e}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const p of children.slice().reverse()) await stop(p);
  if (failures) {
    for (const p of children) console.log(`---- ${p.name} ${JSON.stringify(p.exited)}\n${p.text}`);
  }
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failures ? `${failures} failed` : 'all passed');
process.exit(failures ? 1 : 0);
