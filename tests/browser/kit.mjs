// What the browser tests share: the command line, counting checks, children kept with their
// output and stopped by their process id, a mosquitto on loopback, a signing key, agents, the
// console's URL, a headless browser with a profile of its own each time, and the ending that
// stops everything and tells what failed.
//
//   const t = await browserTest({ name: 'console_test', usage: '--bin DIR [--shot FILE]', browsers: [...] });
//   try { ...t.check(ok, what)... } catch (e) { t.fail(e); }
//   await t.finish();
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';
import tls from 'node:tls';

// Free now; the program it is handed to binds it a moment later.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Polls test until it gives something true, which it returns; throws after ms.
export async function waitFor(what, test, ms = 15000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const v = await test();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Ends a child by its process id: signal, then SIGKILL after 5 s; its exit.
export async function stop(proc, signal = 'SIGTERM') {
  if (proc.exited) return proc.exited;
  proc.child.kill(signal);
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), 5000);
  const r = await proc.done;
  clearTimeout(timer);
  return r;
}

// A WebSocket client over a plain socket (tls: over TLS, any certificate), which sends any Origin
// and Cookie it is given, as any program of another local user can: the first of its messages
// right after the upgrade, the rest once it is in (a hello came). The status of the upgrade and
// every text message that came until the server closed or ms passed; untilHello: it leaves at the
// hello (a hello is all it takes to send commands).
export function wsTry(port, { origin, cookie, messages, tls: overTls = false, untilHello = false }, ms = 3000) {
  const frame = (text) => {
    const p = Buffer.from(text);
    const mask = crypto.randomBytes(4);
    const head = p.length < 126 ? Buffer.from([0x81, 0x80 | p.length])
      : Buffer.from([0x81, 0x80 | 126, p.length >> 8, p.length & 255]);
    return Buffer.concat([head, mask, Buffer.from(p.map((b, i) => b ^ mask[i % 4]))]);
  };
  return new Promise((resolve) => {
    const got = { status: 0, messages: [] };
    const s = overTls ? tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false }) : net.connect(port, '127.0.0.1');
    const timer = setTimeout(() => s.destroy(), ms);
    let buf = Buffer.alloc(0);
    let upgraded = false;
    s.on(overTls ? 'secureConnect' : 'connect', () => s.write([
      'GET /ws HTTP/1.1', `Host: 127.0.0.1:${port}`, `Origin: ${origin}`, 'Connection: Upgrade',
      'Upgrade: websocket', 'Sec-WebSocket-Version: 13', 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==',
      ...(cookie ? [`Cookie: ${cookie}`] : []), '', ''].join('\r\n')));
    s.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        got.status = Number((/^HTTP\/1\.1 (\d+)/.exec(buf.subarray(0, end).toString()) || [])[1] || 0);
        buf = buf.subarray(end + 4);
        if (got.status !== 101) { s.destroy(); return; }
        upgraded = true;
        s.write(frame(messages[0]));
      }
      while (buf.length >= 2) {
        let len = buf[1] & 0x7f;
        let off = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
        if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
        if (buf.length < off + len) return;
        const op = buf[0] & 0x0f;
        const text = buf.subarray(off, off + len).toString();
        buf = buf.subarray(off + len);
        if (op === 8) { s.destroy(); return; }
        if (op !== 1) continue;
        got.messages.push(text);
        if (!text.includes('"t":"hello"')) continue;
        if (untilHello) { s.destroy(); return; }
        for (const m of messages.slice(1)) s.write(frame(m));
      }
    });
    s.on('error', () => {});
    s.on('close', () => { clearTimeout(timer); resolve(got); });
  });
}

// The console's link to its page, as it prints it on standard output.
export const linkRe = /tova-ctl console: (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+)\n/;

// Elements in an output box other than the page's own frame of rows and its spans of text.
export const markupSelector = 'pre *:not(span):not(div.row):not(div.rows):not(div.sizer), pre span *';

// All output of the panel of agent in the newest run (or the run sel), read by scrolling its box
// from top to bottom (the page holds only the lines in view), with the most lines it held at once.
export const readPanel = (p, agent, sel = '#runs .run:first-child') => p.$eval(`${sel} .panel[data-agent="${agent}"] pre`, (pre) => {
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

// name: the test's name in messages; usage: its arguments after `node NAME.mjs`; browsers: the
// ones --browser may name (the first is the default).
export async function browserTest({ name, usage, browsers = ['chromium'] }) {
  let puppeteer;
  try {
    puppeteer = (await import('puppeteer-core')).default;
  } catch {
    console.error(`${name}: puppeteer-core is missing: run scripts/install-deps (npm ci in tests/browser)`);
    process.exit(1);
  }
  const argv = process.argv.slice(2);
  const arg = (flag, fallback) => {
    const i = argv.indexOf(flag);
    return i >= 0 ? argv[i + 1] : fallback;
  };
  const bin = arg('--bin', '');
  const browserName = arg('--browser', browsers[0]);
  if (!bin || !browsers.includes(browserName)) {
    console.error(`usage: node ${name}.mjs ${usage}`);
    process.exit(2);
  }

  const work = fs.mkdtempSync(path.join(os.tmpdir(), `tova-${name.replace(/_test$/, '').replace(/_/g, '-')}-test-`));
  const children = [];
  const t = { puppeteer, arg, bin, browserName, work, children, failures: 0, freePort, waitFor, stop };

  t.step = (text) => console.log(`== ${text}`);
  t.check = (ok, what) => {
    console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
    if (!ok) t.failures++;
    return ok;
  };
  // An exception that ended the steps.
  t.fail = (e) => {
    t.failures++;
    console.log(`FAIL ${e.stack || e}`);
  };

  // A child whose standard output and error are kept (out, err, and both as they came in text),
  // to wait for a line and to show on failure. A sanitizer's options reach the programs, for a
  // run against a sanitizer build.
  t.start = (procName, program, args, env) => {
    const sanitizers = Object.fromEntries(Object.entries(process.env).filter(([k]) => /^[A-Z]+SAN_OPTIONS$/.test(k)));
    const child = spawn(program, args, { env: { PATH: '/usr/sbin:/usr/bin:/sbin:/bin', ...sanitizers, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    const proc = { name: procName, child, out: '', err: '', text: '', exited: null };
    child.stdout.on('data', (d) => { proc.out += d.toString(); proc.text += d.toString(); });
    child.stderr.on('data', (d) => { proc.err += d.toString(); proc.text += d.toString(); });
    proc.done = new Promise((resolve) => {
      child.on('exit', (code, signal) => resolve((proc.exited = { code, signal })));
      child.on('error', (e) => {
        proc.err += String(e);
        proc.text += String(e);
        resolve((proc.exited = { code: -1, signal: null }));
      });
    });
    children.push(proc);
    return proc;
  };

  // mosquitto on a free loopback port, its log in the work directory; lines: more of its
  // configuration; anonymous: whether clients without an account get in. Returns when it accepts.
  t.startMosquitto = async ({ lines = [], anonymous = true } = {}) => {
    const port = await freePort();
    const conf = path.join(work, 'mosquitto.conf');
    fs.writeFileSync(conf, [
      `listener ${port} 127.0.0.1`, `allow_anonymous ${anonymous}`, 'set_tcp_nodelay true',
      'persistence false', `log_dest file ${path.join(work, 'mosquitto.log')}`, ...lines,
      ...(process.getuid() === 0 ? ['user root'] : []), '',
    ].join('\n'));
    const proc = t.start('mosquitto', 'mosquitto', ['-c', conf], {});
    await waitFor('mosquitto', () => new Promise((resolve) => {
      if (proc.exited) throw new Error(`mosquitto ended: ${JSON.stringify(proc.exited)} ${proc.text}`);
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    }));
    return { port, broker: `tcp://127.0.0.1:${port}`, proc };
  };

  // A signing key pair made by tova-ctl keygen in work/keys.
  t.keygen = () => {
    const dir = path.join(work, 'keys');
    fs.mkdirSync(dir, { mode: 0o700 });
    const r = spawnSync(path.join(bin, 'tova-ctl'), ['keygen', dir]);
    if (r.status !== 0) throw new Error(`keygen: ${r.stderr}`);
    return { key: path.join(dir, 'tova-ctl.key'), pub: path.join(dir, 'tova-ctl.pub') };
  };

  // A tova-agent with that environment; ready() waits for its line on standard error.
  t.startAgent = (procName, env) => t.start(procName, path.join(bin, 'tova-agent'), [], env);
  t.ready = (a, ms) => waitFor(`${a.name} ready`, () => a.err.includes('verbunden und bereit'), ms);
  // Agents by these names (each its own id and user) on broker, ready; by name.
  t.startAgents = async (names, broker, pub) => {
    const agents = {};
    for (const name of names) {
      agents[name] = t.startAgent(name, { TOVA_BROKER: broker, TOVA_AGENT_ID: name, TOVA_USER: name, TOVA_SIGN_PUB: pub });
    }
    for (const a of Object.values(agents)) await t.ready(a);
    return agents;
  };

  // tova-ctl's environment: the broker, the key, the history in the work directory and a runtime
  // directory of the test's own (for the console's file for --link); more overrides these.
  t.ctlEnv = (broker, more = {}) => {
    const runtimeDir = path.join(work, 'run');
    fs.mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
    return {
      TOVA_CTL_BROKER: broker, TOVA_CTL_KEY: path.join(work, 'keys', 'tova-ctl.key'),
      TOVA_CTL_HISTORY: path.join(work, 'history.sqlite'), XDG_RUNTIME_DIR: runtimeDir, ...more,
    };
  };
  // The link a started console prints on standard output.
  t.consoleUrl = (proc) => waitFor('the console URL', () => {
    const m = linkRe.exec(proc.out);
    return m && m[1];
  });

  // Headless, each time with a new profile in the work directory, and nothing that would reach
  // out of the machine on its own (updates, safe browsing, telemetry, captive portal checks).
  // acceptInsecureCerts: for a certificate made by the test; downloads: a directory firefox
  // saves downloads to without asking (chromium is told per page, by CDP).
  let profiles = 0;
  t.launchBrowser = ({ acceptInsecureCerts = false, downloads } = {}) => {
    const userDataDir = path.join(work, `profile-${++profiles}`);
    fs.mkdirSync(userDataDir);
    if (browserName === 'firefox') {
      return puppeteer.launch({
        browser: 'firefox',
        executablePath: process.env.FIREFOX || '/usr/bin/firefox-esr',
        headless: true,
        userDataDir,
        acceptInsecureCerts,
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
          ...(downloads ? {
            'browser.download.dir': downloads,
            'browser.download.folderList': 2,
            'browser.download.useDownloadDir': true,
            'browser.download.always_ask_before_handling_new_types': false,
            'browser.download.start_downloads_in_tmp_dir': false,
            'browser.helperApps.neverAsk.saveToDisk': 'application/octet-stream,application/json,text/markdown,text/plain',
            'browser.download.manager.showWhenStarting': false,
            'browser.download.alwaysOpenPanel': false,
          } : {}),
        },
      });
    }
    return puppeteer.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      userDataDir,
      acceptInsecureCerts,
      // Chromium's sandbox does not start as root.
      args: [...(process.getuid() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-dev-shm-usage',
        '--no-first-run', '--disable-background-networking'],
    });
  };

  // Closes the browser, stops every child (the last started first), shows on failure what each
  // wrote, how it ended and mosquitto's log, and keeps the work directory then; exits.
  t.finish = async (browser) => {
    if (browser) await browser.close().catch(() => {});
    for (const p of children.slice().reverse()) await stop(p);
    if (t.failures) {
      for (const p of children) console.log(`---- ${p.name} ${JSON.stringify(p.exited)}\n${p.text}`);
      const log = path.join(work, 'mosquitto.log');
      if (fs.existsSync(log)) console.log(`---- mosquitto.log\n${fs.readFileSync(log, 'utf8')}`);
      console.log(`---- kept: ${work}`);
    } else {
      fs.rmSync(work, { recursive: true, force: true });
    }
    console.log(t.failures ? `${t.failures} failed` : 'all passed');
    process.exit(t.failures ? 1 : 0);
  };
  return t;
}
