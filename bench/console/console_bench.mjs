// The web console's cost in the browser (Debian's chromium through puppeteer-core from
// tests/browser), against mosquitto on loopback and one real agent:
//  - click to the first output line and to the final result, beside `tova-ctl run` of the same
//    command in the same run (target: the page adds at most 20 ms);
//  - 1 MiB of 64-byte lines: click until the page has rendered all of it (target: under 1 s),
//    and the longest task of the page meanwhile (the page stays responsive).
//
//   node bench/console/console_bench.mjs --bin build/release/bin
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const puppeteer = createRequire(path.join(repo, 'tests/browser/package.json'))('puppeteer-core');
const argv = process.argv.slice(2);
const bin = argv[argv.indexOf('--bin') + 1];
if (!argv.includes('--bin') || !bin) {
  console.error('usage: node console_bench.mjs --bin DIR');
  process.exit(2);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tova-console-bench-'));
const children = [];
const env0 = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin' };

function start(name, program, args, env) {
  const child = spawn(program, args, { env: { ...env0, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { name, child, text: '' };
  for (const s of [child.stdout, child.stderr]) s.on('data', (d) => { proc.text += d.toString(); });
  proc.done = new Promise((resolve) => { child.on('exit', resolve); child.on('error', resolve); });
  children.push(proc);
  return proc;
}
async function waitFor(what, test, ms = 15000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const v = await test();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`timed out waiting for ${what}`);
}
const freePort = () => new Promise((resolve) => {
  const s = net.createServer();
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => `${Math.min(...xs).toFixed(1)}-${Math.max(...xs).toFixed(1)}`;

let browser;
try {
  const port = await freePort();
  fs.writeFileSync(path.join(work, 'm.conf'), [`listener ${port} 127.0.0.1`, 'allow_anonymous true',
    'set_tcp_nodelay true', 'persistence false', ...(process.getuid() === 0 ? ['user root'] : []), ''].join('\n'));
  start('mosquitto', 'mosquitto', ['-c', path.join(work, 'm.conf')], {});
  const broker = `tcp://127.0.0.1:${port}`;
  await new Promise((r) => setTimeout(r, 300));
  fs.mkdirSync(path.join(work, 'keys'), { mode: 0o700 });
  spawnSync(path.join(bin, 'tova-ctl'), ['keygen', path.join(work, 'keys')]);
  const agent = start('agent', path.join(bin, 'tova-agent'), [], {
    TOVA_BROKER: broker, TOVA_AGENT_ID: 'bench-1', TOVA_USER: 'bench-1',
    TOVA_SIGN_PUB: path.join(work, 'keys', 'tova-ctl.pub'),
  });
  await waitFor('agent', () => agent.text.includes('verbunden und bereit'));
  const ctlEnv = { TOVA_CTL_BROKER: broker, TOVA_CTL_KEY: path.join(work, 'keys', 'tova-ctl.key'),
    TOVA_CTL_HISTORY: path.join(work, 'history.sqlite') };
  const ctl = start('console', path.join(bin, 'tova-ctl'), ['console'], ctlEnv);
  const url = await waitFor('URL', () => (/(http:\/\/\S+token=\S+)/.exec(ctl.text) || [])[1]);

  browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Chromium refuses to start as root with its sandbox; as any other user it keeps it.
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-dev-shm-usage',
      '--disable-background-networking', '--no-first-run'] });
  const page = await browser.newPage();
  await page.setViewport({ width: 1500, height: 1000 });
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  await page.waitForSelector('tr[data-name="bench-1"] input.pick');
  await page.click('tr[data-name="bench-1"] input.pick');

  // Submits line and resolves in the page: ms to the first output, ms to the outcome, the
  // rendered output's length, and the longest task meanwhile.
  const runInPage = (line) => page.evaluate((l) => new Promise((resolve) => {
    const longest = { ms: 0 };
    const obs = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) longest.ms = Math.max(longest.ms, e.duration);
    });
    obs.observe({ type: 'longtask' });
    const before = document.querySelector('#runs .run');
    document.getElementById('line').value = l;
    const t0 = performance.now();
    let first = null;
    let finished = false;
    // Looked at on every change of the runs, not once a frame, so that the figures are not
    // rounded up to the next frame.
    const look = () => {
      if (finished) return;
      const run = document.querySelector('#runs .run');
      if (!run || run === before) return;
      const pre = run.querySelector('pre');
      if (first === null && pre.textContent.length > 0) first = performance.now() - t0;
      const outcome = run.querySelector('.outcome');
      if (outcome.dataset.exit === undefined) return;
      finished = true;
      const done = performance.now() - t0;
      const length = pre.textContent.length;
      changes.disconnect();
      setTimeout(() => { obs.disconnect(); resolve({ first, done, length, longest: longest.ms }); }, 50);
    };
    const changes = new MutationObserver(look);
    changes.observe(document.getElementById('runs'),
      { childList: true, subtree: true, characterData: true, attributes: true });
    document.getElementById('run').click();
  }), line);

  const pageFirst = [];
  const pageTrue = [];
  const cliTrue = [];
  for (let i = 0; i < 7; i++) {
    pageFirst.push((await runInPage('echo x')).first);
    pageTrue.push((await runInPage('true')).done);
    const t0 = performance.now();
    const r = spawnSync(path.join(bin, 'tova-ctl'), ['run', 'bench-1', '--', 'true'],
      { env: { ...env0, ...ctlEnv } });
    cliTrue.push(performance.now() - t0);
    if (r.status !== 0) throw new Error(`tova-ctl run: ${r.stderr}`);
  }
  const mib = [];
  const line64 = 'x'.repeat(63);
  for (let i = 0; i < 3; i++) {
    mib.push(await runInPage(`sh -c 'yes ${line64} | head -c 1048576'`));
  }
  if (mib.some((m) => m.length !== 1048576)) throw new Error(`rendered ${mib.map((m) => m.length)}`);

  const rows = [
    ['click to first output (echo x)', median(pageFirst), spread(pageFirst), 'tova-ctl run -- true', median(cliTrue), '<= run + 20 ms'],
    ['click to final result (true)', median(pageTrue), spread(pageTrue), 'tova-ctl run -- true', median(cliTrue), '<= run + 20 ms'],
    ['1 MiB of 64-byte lines rendered', median(mib.map((m) => m.done)), spread(mib.map((m) => m.done)), 'target', 1000, '< 1000 ms'],
    ['longest task during 1 MiB', median(mib.map((m) => m.longest)), spread(mib.map((m) => m.longest)), 'target', 50, 'responsive'],
  ];
  console.log('| figure | median ms | spread ms | reference | reference ms | ratio | target |');
  console.log('|---|---|---|---|---|---|---|');
  for (const [what, v, s, ref, rv, target] of rows) {
    console.log(`| ${what} | ${v.toFixed(1)} | ${s} | ${ref} | ${rv.toFixed(1)} | ${(v / rv).toFixed(2)} | ${target} |`);
  }
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const p of children.reverse()) { p.child.kill('SIGTERM'); await p.done; }
  fs.rmSync(work, { recursive: true, force: true });
}
