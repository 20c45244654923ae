// Session codes in the web console, in Debian's chromium driven by puppeteer-core, against a
// mosquitto with the dynamic-security plugin, `tova-ctl console --provision` and two real agents
// on one code: the note typed in the code form is shown as text, the code's line names the agent
// that uses it, a second agent on the code is a warning naming it, and the code's revoke button
// ends both sessions, deletes the account and leaves no retained status behind.
//
//   node codes_test.mjs --bin DIR
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';

let puppeteer;
try {
  puppeteer = (await import('puppeteer-core')).default;
} catch {
  console.error('codes_test: puppeteer-core is missing: run scripts/install-deps (npm ci in tests/browser)');
  process.exit(1);
}

const argv = process.argv.slice(2);
const bin = argv[argv.indexOf('--bin') + 1];
if (argv.indexOf('--bin') < 0 || !bin) {
  console.error('usage: node codes_test.mjs --bin DIR');
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tova-codes-test-'));
const children = [];
let failures = 0;

function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures++;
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

function start(name, program, args, env) {
  const child = spawn(program, args, { env: { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { name, child, out: '', err: '', exited: null };
  child.stdout.on('data', (d) => { proc.out += d.toString(); });
  child.stderr.on('data', (d) => { proc.err += d.toString(); });
  proc.done = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve((proc.exited = { code, signal })));
    child.on('error', (e) => {
      proc.err += String(e);
      resolve((proc.exited = { code: -1, signal: null }));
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

async function stop(proc) {
  if (proc.exited) return proc.exited;
  proc.child.kill('SIGTERM');
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), 5000);
  const r = await proc.done;
  clearTimeout(timer);
  return r;
}


const ctrl = (port, args) => spawnSync('mosquitto_ctrl',
  ['-h', '127.0.0.1', '-p', String(port), '-u', 'admin', '-P', 'admin-pw', 'dynsec', ...args], { encoding: 'utf8' });

let browser;
try {
  const port = await freePort();
  const dynsec = path.join(work, 'dynsec.json');
  const init = spawnSync('mosquitto_ctrl', ['dynsec', 'init', dynsec, 'admin', 'admin-pw'], { encoding: 'utf8' });
  if (init.status !== 0) throw new Error(`dynsec init: ${init.stdout}${init.stderr}`);
  const conf = path.join(work, 'mosquitto.conf');
  fs.writeFileSync(conf, [`listener ${port} 127.0.0.1`, 'allow_anonymous false', 'persistence false',
    'plugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so', `plugin_opt_config_file ${dynsec}`,
    ...(process.getuid() === 0 ? ['user root'] : []), ''].join('\n'));
  start('mosquitto', 'mosquitto', ['-c', conf], {});
  await waitFor('mosquitto', () => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }));
  // The control account: what broker init's role allows it (commands and statuses out, results
  // and statuses in, the discovery's probe).
  for (const args of [
    ['createRole', 'tova-control'],
    ...['tova/+/cmd', 'tova/+/status', 'tova/ctl-probe/+'].map((t) => ['addRoleACL', 'tova-control', 'publishClientSend', t, 'allow']),
    ...['tova/+/res', 'tova/+/status', 'tova/ctl-probe/+'].map((t) => ['addRoleACL', 'tova-control', 'subscribePattern', t, 'allow']),
    ['createClient', 'ctl', '-p', 'ctl-pw'], ['addClientRole', 'ctl', 'tova-control'],
  ]) {
    const r = ctrl(port, args);
    if (r.status !== 0 || /Error/.test(r.stdout + r.stderr)) throw new Error(`mosquitto_ctrl ${args.join(' ')}: ${r.stdout}${r.stderr}`);
  }
  const broker = `tcp://127.0.0.1:${port}`;
  fs.mkdirSync(path.join(work, 'keys'), { mode: 0o700 });
  const keygen = spawnSync(path.join(bin, 'tova-ctl'), ['keygen', path.join(work, 'keys')]);
  if (keygen.status !== 0) throw new Error(`keygen: ${keygen.stderr}`);
  for (const [name, text] of [['ctl.pass', 'ctl-pw'], ['admin.pass', 'admin-pw'],
    ['ctl.conf', 'user = ctl\npass-file = ctl.pass\nadmin-user = admin\nadmin-pass-file = admin.pass\n']]) {
    fs.writeFileSync(path.join(work, name), text, { mode: 0o600 });
  }
  const ctl = start('console', path.join(bin, 'tova-ctl'), ['console', '--provision'], {
    TOVA_CTL_BROKER: broker, TOVA_CTL_KEY: path.join(work, 'keys', 'tova-ctl.key'),
    TOVA_CTL_HISTORY: path.join(work, 'history.sqlite'), TOVA_CTL_CONFIG: path.join(work, 'ctl.conf'),
    XDG_RUNTIME_DIR: work,
  });
  const url = await waitFor('the console URL', () => {
    const m = /tova-ctl console: (http:\/\/\S+)\n/.exec(ctl.out);
    return m && m[1];
  });

  browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: path.join(work, 'profile'),
    args: [...(process.getuid() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-dev-shm-usage',
      '--no-first-run', '--disable-background-networking'],
  });
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: 'domcontentloaded' });

  // A code for someone whose name is markup.
  const note = 'Frau <b>M\u00fcller</b> <img src=x onerror=alert(1)>';
  await page.waitForSelector('#code-note');
  await page.type('#code-note', note);
  await page.click('#make-code');
  const code = await waitFor('the code', () => page.$eval('#code-text', (e) => e.textContent));
  const password = code.replaceAll('-', '');
  const account = `s-${password.slice(0, 4).toLowerCase()}`;
  const item = () => page.$$eval('#codes li', (lis) => lis.map((li) => ({
    text: li.textContent, note: li.querySelector('.code-note')?.textContent,
    markup: li.querySelectorAll('b, img').length, use: li.querySelector('.code-use')?.textContent || '',
    warning: li.querySelector('.code-warning')?.textContent || '',
  })));
  const listed = await waitFor('the code listed', async () => (await item()).find((c) => c.text.startsWith(account)));
  check(listed.note === note && listed.markup === 0, `the note as text: ${JSON.stringify(listed.note)}`);

  const agentEnv = { TOVA_BROKER: broker, TOVA_CODE: password, TOVA_SIGN_PUB: path.join(work, 'keys', 'tova-ctl.pub') };
  const ready = (a) => waitFor(`${a.name} ready`, () => a.err.includes('verbunden und bereit'));
  const first = start('first', path.join(bin, 'tova-agent'), [], agentEnv);
  await ready(first);
  const host = os.hostname();
  const used = await waitFor('the code used', async () => (await item()).find((c) => c.use.includes(' on ')));
  check(used.use.startsWith(`${account} on ${host}`), `the code names its agent: ${JSON.stringify(used.use)}`);
  check(used.warning === '', 'no warning with one agent');

  // The second agent: under a host name of its own where that can be had.
  const own = process.getuid() === 0 && spawnSync('unshare', ['--uts', 'true']).status === 0;
  const second = own
    ? start('second', 'unshare', ['--uts', 'sh', '-c', 'hostname pc-zweit && exec "$0"', path.join(bin, 'tova-agent')], agentEnv)
    : start('second', path.join(bin, 'tova-agent'), [], agentEnv);
  await ready(second);
  const warned = await waitFor('the warning', async () => (await item()).find((c) => c.warning));
  check(warned.warning.includes(`${account} is used by two agents: ${host} (first) and ${own ? 'pc-zweit' : host}`),
    `the warning names both hosts: ${JSON.stringify(warned.warning)}`);
  check(ctl.err.includes('warning: session code'), 'the warning on the console\'s terminal too');

  // One click.
  await page.$$eval('#codes li', (lis, a) => {
    lis.find((li) => li.textContent.startsWith(a)).querySelector('button').click();
  }, account);
  await waitFor('the code gone from the list', async () => !(await item()).some((c) => c.text.startsWith(account)));
  check(true, 'the code gone from the list');
  const ends = await Promise.all([first, second].map((a) => Promise.race([a.done, new Promise((r) => setTimeout(() => r(null), 15000))])));
  check(ends.every((e) => e && e.code === 0), `both sessions ended: ${JSON.stringify(ends)}`);
  check([first, second].every((a) => a.err.includes('Die Gegenstelle hat die Sitzung beendet')), 'both were ended by the other side');
  const retained = spawnSync('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(port), '-u', 'ctl', '-P', 'ctl-pw',
    '-t', `tova/${account}/status`, '-C', '1', '-W', '2', '--retained-only'], { encoding: 'utf8' });
  check(retained.stdout === '', `no retained status left: ${JSON.stringify(retained.stdout)}`);
  const login = spawnSync('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(port), '-u', account, '-P', password,
    '-t', `tova/${account}/cmd`, '-W', '1'], { encoding: 'utf8' });
  check(login.status !== 27, `the code no longer logs in (mosquitto_sub exit ${login.status})`);

  await browser.close();
  browser = undefined;
  const end = await stop(ctl);
  check(end.code === 0, `tova-ctl console exit ${JSON.stringify(end)}`);
} catch (e) {
  failures++;
  console.log(`FAIL ${e.stack || e}`);
  for (const c of children) console.log(`--- ${c.name}\n${c.out}${c.err}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const c of children.reverse()) await stop(c);
  fs.rmSync(work, { recursive: true, force: true });
}
process.exit(failures === 0 ? 0 : 1);
