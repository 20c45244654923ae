// The web console's cost in the browser (Debian's chromium through puppeteer-core from
// tests/browser), against mosquitto on loopback and N real agents (default 1,000; --agents N),
// each figure beside its reference measured in the same run and its target:
//  - one agent: click to the first output and to the final result, beside `tova-ctl run`;
//    1 MiB of 64-byte lines: from the arrival of its final result to the page showing it, and
//    the longest task meanwhile;
//  - 200 agents: click to all shown, beside `tova-ctl run` on the same 200 agents;
//  - all N agents x `echo hello` and x 8 KiB: from the arrival of the last final result to all
//    shown, the longest task, beside `tova-ctl run` on all of them;
//  - frames per second while scrolling the output, the agents' list, and while filtering.
//
//   node bench/console/console_bench.mjs --bin build/release/bin [--agents N] [--shot FILE]
//
// FILE gets a screenshot of the page after the runs on all agents.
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
const arg = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const bin = arg('--bin', '');
const total = Number(arg('--agents', '1000'));
const shot = arg('--shot', '');
if (!bin || !(total >= 200)) {
  console.error('usage: node console_bench.mjs --bin DIR [--agents N (at least 200)]');
  process.exit(2);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'tova-console-bench-'));
const children = [];
const env0 = { PATH: '/usr/sbin:/usr/bin:/sbin:/bin' };

function start(name, program, args, env, quiet = false) {
  const child = spawn(program, args, { env: { ...env0, ...env },
    stdio: quiet ? ['ignore', 'ignore', 'ignore'] : ['ignore', 'pipe', 'pipe'] });
  const proc = { name, child, text: '' };
  if (!quiet) for (const s of [child.stdout, child.stderr]) s.on('data', (d) => { proc.text += d.toString(); });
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
const line64 = 'x'.repeat(63);
const mibLine = `sh -c 'yes ${line64} | head -c 1048576'`;
const kib8Line = `sh -c 'yes ${line64} | head -c 8192'`;

let browser;
try {
  const port = await freePort();
  fs.writeFileSync(path.join(work, 'm.conf'), [`listener ${port} 127.0.0.1`, 'allow_anonymous true',
    'set_tcp_nodelay true', 'persistence false', 'max_queued_messages 0',
    ...(process.getuid() === 0 ? ['user root'] : []), ''].join('\n'));
  start('mosquitto', 'mosquitto', ['-c', path.join(work, 'm.conf')], {});
  const broker = `tcp://127.0.0.1:${port}`;
  await new Promise((r) => setTimeout(r, 300));
  fs.mkdirSync(path.join(work, 'keys'), { mode: 0o700 });
  spawnSync(path.join(bin, 'tova-ctl'), ['keygen', path.join(work, 'keys')]);
  // grp200-*: the 200 agents of the middle figure; all N for the large ones.
  const names = [];
  for (let i = 0; i < total; i++) names.push(`${i < 200 ? 'grp200' : 'grpall'}-${String(i).padStart(4, '0')}`);
  for (const name of names) {
    start(name, path.join(bin, 'tova-agent'), [], {
      TOVA_BROKER: broker, TOVA_AGENT_ID: name, TOVA_USER: name,
      TOVA_SIGN_PUB: path.join(work, 'keys', 'tova-ctl.pub'),
    }, true);
  }
  const ctlEnv = { TOVA_CTL_BROKER: broker, TOVA_CTL_KEY: path.join(work, 'keys', 'tova-ctl.key'),
    TOVA_CTL_HISTORY: path.join(work, 'history.sqlite') };
  const ctl = start('console', path.join(bin, 'tova-ctl'), ['console'], ctlEnv);
  const url = await waitFor('URL', () => (/(http:\/\/\S+token=\S+)/.exec(ctl.text) || [])[1]);
  const cli = (targets, line) => {
    const t0 = performance.now();
    const r = spawnSync(path.join(bin, 'tova-ctl'), ['run', ...targets, '--', 'sh', '-c', line],
      { env: { ...env0, ...ctlEnv }, maxBuffer: 1 << 30 });
    if (r.status !== 0) throw new Error(`tova-ctl run ${line}: ${r.status} ${r.stderr}`);
    return performance.now() - t0;
  };

  browser = await puppeteer.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true, protocolTimeout: 600000,
    // Chromium refuses to start as root with its sandbox; as any other user it keeps it.
    args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-dev-shm-usage',
      '--disable-background-networking', '--no-first-run'] });
  const page = await browser.newPage();
  await page.setViewport({ width: 1500, height: 1000 });
  // When the last final result came over the WebSocket (taken before the page handles it).
  await page.evaluateOnNewDocument(() => {
    const Socket = window.WebSocket;
    window.benchLastEnd = 0;
    window.WebSocket = class extends Socket {
      constructor(...a) {
        super(...a);
        this.addEventListener('message', (ev) => {
          if (typeof ev.data === 'string' && ev.data.includes('"t":"end"')) window.benchLastEnd = performance.now();
        });
      }
    };
  });
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  const online = () => page.$eval('#counts', (e) => e.textContent).catch(() => '');
  await waitFor(`${total} agents online`, async () => (await online()).startsWith(`${total} online`), 180000);
  console.error(`${total} agents online`);

  // Chooses the agents the filter shows (all of them for an empty filter), and only them.
  const choose = async (filter) => {
    await page.$eval('#filter', (e, f) => { e.value = f; e.dispatchEvent(new Event('input')); }, filter);
    await page.$eval('#all-shown', (e) => { if (e.checked) e.click(); e.click(); });
  };
  const clearChoice = async () => {
    await page.$eval('#all-shown', (e) => { if (!e.checked) e.click(); e.click(); });
  };

  // Submits line and resolves in the page once the run is shown complete (all its outcomes; for
  // one agent its outcome, for several the progress line at n of n): ms from the click to the
  // first output, to complete, from the last final result's arrival to complete, the longest task.
  const runInPage = (line, n) => page.evaluate((l, count) => new Promise((resolve) => {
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
    const look = () => {
      if (finished) return;
      const run = document.querySelector('#runs .run');
      if (!run || run === before) return;
      if (first === null) {
        const pre = run.querySelector('pre');
        if (pre && pre.textContent.length > 0) first = performance.now() - t0;
      }
      if (count === 1) {
        const outcome = run.querySelector('.outcome');
        if (!outcome || outcome.dataset.exit === undefined) return;
      } else {
        const p = run.querySelector('.progress-text');
        if (!p || !p.textContent.startsWith(`${count}/${count} done`)) return;
      }
      finished = true;
      const now = performance.now();
      changes.disconnect();
      setTimeout(() => {
        obs.disconnect();
        resolve({ first, done: now - t0, afterLast: now - window.benchLastEnd, longest: longest.ms });
      }, 100);
    };
    const changes = new MutationObserver(look);
    changes.observe(document.getElementById('runs'),
      { childList: true, subtree: true, characterData: true, attributes: true });
    document.getElementById('run').click();
  }), line, n);

  // Frames per second over about 2 s while step(i) runs once a frame, and the longest frame.
  const frames = (step) => page.evaluate((stepText) => new Promise((resolve) => {
    const f = new Function('i', stepText);
    const times = [];
    let i = 0;
    const tick = (t) => {
      times.push(t);
      if (t - times[0] >= 2000) {
        const gaps = times.slice(1).map((x, k) => x - times[k]);
        resolve({ fps: (times.length - 1) / ((t - times[0]) / 1000), worst: Math.max(...gaps) });
        return;
      }
      f(i++);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }), step);

  const rows = [];
  const row = (what, xs, ref, refValue, target) => rows.push([what, median(xs), spread(xs), ref, refValue, target]);

  // One agent.
  await choose('grp200-0000');
  const pageFirst = [];
  const pageTrue = [];
  const cliTrue = [];
  for (let i = 0; i < 5; i++) {
    pageFirst.push((await runInPage('echo x', 1)).first);
    pageTrue.push((await runInPage('true', 1)).done);
    cliTrue.push(cli(['grp200-0000'], 'true'));
  }
  const mib = [];
  const cliMib = [];
  for (let i = 0; i < 3; i++) {
    mib.push(await runInPage(mibLine, 1));
    cliMib.push(cli(['grp200-0000'], `yes ${line64} | head -c 1048576`));
  }
  row('1 agent: click to first output (echo x)', pageFirst, 'tova-ctl run -- true', median(cliTrue), '<= run + 20 ms');
  row('1 agent: click to final result (true)', pageTrue, 'tova-ctl run -- true', median(cliTrue), '<= run + 20 ms');
  row('1 agent x 1 MiB: click to shown', mib.map((m) => m.done), 'tova-ctl run 1 MiB', median(cliMib), '');
  row('1 agent x 1 MiB: arrival to shown', mib.map((m) => m.afterLast), 'target', 100, '<= 100 ms');
  row('1 agent x 1 MiB: longest task', mib.map((m) => m.longest), 'target', 100, '<= 100 ms');

  // 200 agents, and `tova-ctl run` on them in the same run.
  await clearChoice();
  await choose('grp200-');
  const p200 = [];
  const c200 = [];
  for (let i = 0; i < 3; i++) {
    p200.push((await runInPage('echo hello', 200)).done);
    c200.push(cli(['grp200-*'], 'echo hello'));
  }
  row('200 agents x echo hello: click to shown', p200, 'tova-ctl run on 200', median(c200), '<= 1.1x');

  // All of them.
  await clearChoice();
  await choose('');
  for (const [what, line, cliLine] of [['echo hello', 'echo hello', 'echo hello'],
    ['8 KiB', kib8Line, `yes ${line64} | head -c 8192`]]) {
    const runs = [];
    const cliRuns = [];
    for (let i = 0; i < 2; i++) {
      runs.push(await runInPage(line, total));
      cliRuns.push(cli(['grp*'], cliLine));
    }
    row(`${total} agents x ${what}: click to shown`, runs.map((r) => r.done), `tova-ctl run on ${total}`, median(cliRuns), '');
    row(`${total} agents x ${what}: last result to shown`, runs.map((r) => r.afterLast), 'target', 1000, '<= 1000 ms');
    row(`${total} agents x ${what}: longest task`, runs.map((r) => r.longest), 'target', 100, '<= 100 ms');
  }

  if (shot) {
    await page.evaluate(() => new Promise((resolve) => {
      document.querySelector('#runs .run .panels').scrollIntoView();
      requestAnimationFrame(() => requestAnimationFrame(resolve));
    }));
    await page.screenshot({ path: shot });
  }

  // Scrolling and filtering with the last run (N panels of 8 KiB) and N agents listed. What
  // scrolls: the runs' list, or the document where the runs have no box of their own.
  const scrollStep = `
    const runs = document.getElementById('runs');
    const box = runs.scrollHeight > runs.clientHeight + 1 ? runs : document.scrollingElement;
    box.scrollTop = (i * 397) % Math.max(1, box.scrollHeight - box.clientHeight);`;
  const agentStep = `
    const t = document.getElementById('agents-list') || document.scrollingElement;
    t.scrollTop = (i * 211) % Math.max(1, t.scrollHeight - t.clientHeight);`;
  const panelStep = `
    const pre = document.querySelector('#runs .run pre');
    pre.scrollTop = (i * 97) % Math.max(1, pre.scrollHeight - pre.clientHeight);`;
  const filterStep = `
    const f = document.getElementById('filter');
    const texts = ['g', 'gr', 'grp', 'grpall', 'grpall-', 'grpall-05', 'grpall-0', 'grp2', 'grp200-01', ''];
    f.value = texts[i % texts.length];
    f.dispatchEvent(new Event('input'));`;
  for (const [what, step] of [['scrolling the runs', scrollStep], ['scrolling one panel', panelStep],
    ['scrolling the agents', agentStep], ['filtering the agents', filterStep]]) {
    const r = [];
    for (let i = 0; i < 3; i++) r.push(await frames(step));
    row(`frames/s ${what} (${total} agents)`, r.map((x) => x.fps), 'target', 60, '>= 58');
    row(`longest frame ${what}`, r.map((x) => x.worst), 'target', 16.7, '');
  }

  console.log('(a longest task of 0: none over 50 ms, the shortest the browser reports)');
  console.log(`console bench: ${total} real agents, one mosquitto, chromium ${await browser.version()}`);
  console.log('| figure | median | spread | reference | reference | ratio | target |');
  console.log('|---|---|---|---|---|---|---|');
  for (const [what, v, s, ref, rv, target] of rows) {
    console.log(`| ${what} | ${v.toFixed(1)} | ${s} | ${ref} | ${rv.toFixed(1)} | ${(v / rv).toFixed(2)} | ${target} |`);
  }
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const p of children.reverse()) { p.child.kill('SIGTERM'); await p.done; }
  fs.rmSync(work, { recursive: true, force: true });
}
