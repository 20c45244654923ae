// The console on a full disk, in Debian's chromium: the runs go on, the page shows a notice that
// the history is not kept (again after a reload), and the console says it once on standard
// error. The disk is a 192 KiB tmpfs in a mount namespace of the console's own when this runs as
// root, else a limit on the size of the files the console writes. Everything it starts it stops.
//
//   node history_notice_test.mjs --bin DIR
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
  console.error('history_notice_test: puppeteer-core is missing: run scripts/install-deps (npm ci in tests/browser)');
  process.exit(1);
}

const argv = process.argv.slice(2);
const bin = argv[argv.indexOf('--bin') + 1];
if (argv.indexOf('--bin') < 0 || !bin) {
  console.error('usage: node history_notice_test.mjs --bin DIR');
  process.exit(2);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tova-notice-test-'));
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

let browser;
try {
  const port = await freePort();
  const conf = path.join(work, 'mosquitto.conf');
  fs.writeFileSync(conf, [`listener ${port} 127.0.0.1`, 'allow_anonymous true', 'persistence false',
    ...(process.getuid() === 0 ? ['user root'] : []), ''].join('\n'));
  start('mosquitto', 'mosquitto', ['-c', conf], {});
  await waitFor('mosquitto', () => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }));
  const broker = `tcp://127.0.0.1:${port}`;
  fs.mkdirSync(path.join(work, 'keys'), { mode: 0o700 });
  const keygen = spawnSync(path.join(bin, 'tova-ctl'), ['keygen', path.join(work, 'keys')]);
  if (keygen.status !== 0) throw new Error(`keygen: ${keygen.stderr}`);
  const agent = start('agent', path.join(bin, 'tova-agent'), [], {
    TOVA_BROKER: broker, TOVA_USER: 'voll-1', TOVA_SIGN_PUB: path.join(work, 'keys', 'tova-ctl.pub'),
  });
  await waitFor('the agent', () => agent.err.includes('verbunden und bereit') || agent.out.includes('verbunden und bereit'));

  // The console with its history on the small disk.
  const disk = path.join(work, 'disk');
  fs.mkdirSync(disk);
  const ctlPath = path.join(bin, 'tova-ctl');
  const canMount = process.getuid() === 0 &&
    spawnSync('unshare', ['-m', '--', 'mount', '-t', 'tmpfs', 'none', disk]).status === 0;
  const [program, args] = canMount
    ? ['unshare', ['-m', '--', 'sh', '-c', `mount -t tmpfs -o size=192k none '${disk}' && exec "$0" console`, ctlPath]]
    : ['sh', ['-c', `trap '' XFSZ; ulimit -f 384; exec "$0" console`, ctlPath]];
  console.log(`the disk: ${canMount ? 'a tmpfs of 192 KiB' : 'a file-size limit of 192 KiB'}`);
  const ctl = start('console', program, args, {
    TOVA_CTL_BROKER: broker, TOVA_CTL_KEY: path.join(work, 'keys', 'tova-ctl.key'),
    TOVA_CTL_HISTORY: path.join(disk, 'history.sqlite'),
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
  await page.waitForSelector('tr[data-name="voll-1"] input.pick');
  const notice = () => page.$eval('#notice', (e) => (e.hidden ? '' : e.textContent)).catch(() => '');
  check((await notice()) === '', 'no notice while the history is written');

  // More output than the disk holds, then one more run.
  await page.click('tr[data-name="voll-1"] input.pick');
  const runs = ["sh -c 'head -c 400000 /dev/zero | tr \"\\0\" x; echo'", 'echo zwei'];
  for (const [i, line] of runs.entries()) {
    await page.$eval('#line', (e) => { e.value = ''; });
    await page.type('#line', line);
    await page.keyboard.press('Enter');
    await waitFor(`run ${i + 1} to end`, () => page.$$eval('#runs .run', (rs, n) => rs.length === n &&
      rs[0].querySelector('.panel .outcome')?.dataset.exit === '0', i + 1), 30000);
  }
  check(true, 'both runs ended with exit 0');
  const shown = await waitFor('the notice', notice);
  check(/history/.test(shown) && /full|disk/.test(shown), `the page shows the notice: ${JSON.stringify(shown)}`);
  const warnings = ctl.err.split('\n').filter((l) => l.includes('warning: history'));
  check(warnings.length === 1, `one warning on standard error: ${JSON.stringify(ctl.err)}`);

  await page.reload({ waitUntil: 'domcontentloaded' });
  check((await waitFor('the notice after a reload', notice)) === shown, 'the notice again after a reload');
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
