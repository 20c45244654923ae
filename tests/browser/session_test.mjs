// The console's session view in a real browser (Debian's chromium over CDP, or firefox-esr over
// WebDriver BiDi), against a mosquitto on loopback, a real agent and `tova-ctl console`: the
// shell (cd, a command, a stop), stop buttons, a file fetched to the browser and one sent from
// it (byte for byte, by SHA-256), snippets with hostile parameters, the session's export, and
// the page at three window sizes (screenshots in DIR). Everything it starts it stops.
//
//   node session_test.mjs --bin DIR [--shots DIR] [--browser chromium|firefox]
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import process from 'node:process';

import { browserTest, freePort, readPanel, stop, waitFor } from './kit.mjs';

const t = await browserTest({ name: 'session_test', usage: '--bin DIR [--shots DIR] [--browser chromium|firefox]',
  browsers: ['chromium', 'firefox'] });
const { bin, browserName, work, children, step, start } = t;
const shots = t.arg('--shots', '');
// The ending below reads this count: every check failed and the exception that ended the steps.
let failures = 0;
const check = (ok, what) => {
  if (!t.check(ok, what)) failures++;
  return ok;
};

// Where the browser saves downloads.
const downloads = path.join(work, 'downloads');
fs.mkdirSync(downloads);
const launchBrowser = () => t.launchBrowser({ downloads });

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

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

  step('a signing key, an agent, snippets');
  fs.mkdirSync(path.join(work, 'keys'), { mode: 0o700 });
  const ctl = (args, env) => spawnSync(path.join(bin, 'tova-ctl'), args, { env: { PATH: process.env.PATH, ...env } });
  const keygen = ctl(['keygen', path.join(work, 'keys')], {});
  if (keygen.status !== 0) throw new Error(`keygen: ${keygen.stderr}`);
  const agent = start('pc-1', path.join(bin, 'tova-agent'), [], {
    TOVA_BROKER: broker, TOVA_AGENT_ID: 'pc-1', TOVA_USER: 'pc-1',
    TOVA_SIGN_PUB: path.join(work, 'keys', 'tova-ctl.pub'),
  });
  await waitFor('the agent ready', () => agent.text.includes('verbunden und bereit'));
  const runtimeDir = path.join(work, 'run');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const ctlEnv = {
    TOVA_CTL_BROKER: broker, TOVA_CTL_KEY: path.join(work, 'keys', 'tova-ctl.key'),
    TOVA_CTL_HISTORY: path.join(work, 'history.sqlite'), XDG_RUNTIME_DIR: runtimeDir,
  };
  for (const args of [['echo-shell', '--description', 'says it back', '--shell', 'printf "%s|" {text} {more}'],
    ['echo-words', '--', 'printf', '%s|', '{text}', '{more}']]) {
    const r = ctl(['snippet', 'add', ...args], ctlEnv);
    check(r.status === 0, `snippet add ${args[0]} (${r.stderr})`);
  }

  // An agent's status with markup in every text: the session view shows it as text.
  const markup = '<img src=x onerror=alert(1)><b>b</b>';
  const pub = spawnSync('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(port), '-r', '-q', '1',
    '-t', 'tova/fake-1/status', '-m', JSON.stringify({
      agent: 'fake-1', state: 'online', os: `linux${markup}`, arch: 'amd64', host: `host${markup}`,
      version: '1', ts: Math.floor(Date.now() / 1000), session: `s${markup}`, user: `u${markup}`,
    })]);
  check(pub.status === 0, `a hostile status published (${pub.stderr})`);

  step('tova-ctl console');
  const proc = start('console', path.join(bin, 'tova-ctl'), ['console'], ctlEnv);
  const url = await waitFor('the console URL', () => {
    const m = /tova-ctl console: (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+)\n/.exec(proc.text);
    return m && m[1];
  });

  browser = await launchBrowser();
  console.log(`browser version: ${await browser.version()}`);
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 720 });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  if (browserName === 'chromium') {
    const cdp = await page.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  }
  await page.goto(url, { waitUntil: 'domcontentloaded' });
  await waitFor('the agent online', () => page.$eval('tr[data-name="pc-1"] .c-state', (e) => e.textContent === 'online').catch(() => false));

  step('the session view');
  await page.click('tr[data-name="pc-1"] td.c-name');
  const info = await page.$eval('#session-info', (e) => e.textContent);
  check(!(await page.$eval('#session', (e) => e.hidden)) && /^host.+user.+OSlinux\/.+online since.+session[0-9a-f]{8}/.test(info),
    `the session view names host, user, OS, since and session (${info})`);

  step('the shell: cd, a command, a stop');
  const shellDir = path.join(work, 'shell dir');
  fs.mkdirSync(shellDir);
  const shellText = () => readPanel(page, 'pc-1', '#shell-out .run').then((r) => r.text).catch(() => '');
  await page.type('#shell-line', `cd '${shellDir}'`);
  await page.keyboard.press('Enter');
  await page.type('#shell-line', 'pwd; echo "<b>bold</b>" >&2');
  await page.keyboard.press('Enter');
  await waitFor('pwd in the shell', async () => (await shellText()).includes(`${shellDir}\n`), 20000);
  const st = await shellText();
  check(st.includes(`> cd '${shellDir}'\n`) && st.includes('> pwd; echo "<b>bold</b>" >&2\n'),
    'the lines shown as typed, neither quoted nor escaped');
  check(await page.$$eval('#shell-out .stderr', (e) => e.some((x) => x.textContent.includes('<b>bold</b>'))) &&
    (await page.$$eval('#shell-out b', (e) => e.length)) === 0, 'standard error in its colour, markup as text');
  await page.keyboard.press('ArrowUp');
  check((await page.$eval('#shell-line', (e) => e.value)) === 'pwd; echo "<b>bold</b>" >&2', 'the up arrow brings the last line back');
  await page.$eval('#shell-line', (e) => { e.value = ''; });
  await page.type('#shell-line', 'sleep 60');
  await page.keyboard.press('Enter');
  await new Promise((r) => setTimeout(r, 1000));
  const stoppedAt = Date.now();
  await page.keyboard.down('Control');
  await page.keyboard.press('c');
  await page.keyboard.up('Control');
  await waitFor('the shell stopped', () => page.$eval('#shell-out .panel .outcome', (e) => e.textContent !== 'running'), 15000);
  check(Date.now() - stoppedAt < 10000, `Ctrl-C stops the shell's command (${Date.now() - stoppedAt} ms)`);
  await page.type('#shell-line', 'echo again');
  await page.keyboard.press('Enter');
  await waitFor('a new shell', async () => (await shellText()).includes('again\n'), 20000);
  check(true, 'a line after the stop runs in a new shell');

  step('a stop button on a run');
  await page.click('tr[data-name="pc-1"] input.pick');
  await page.type('#line', 'sleep 60');
  await page.click('#run');
  const runStop = '#runs .run:first-child .panel[data-agent="pc-1"] button.stop';
  await waitFor('the stop button', () => page.$eval(runStop, (b) => !b.hidden).catch(() => false));
  check(await page.$$eval('#history .stop', (b) => b.length >= 1), 'the running command has a stop button in the history too');
  await page.click(runStop);
  await waitFor('the run stopped', () => page.$eval('#runs .run:first-child .panel .outcome', (e) => e.textContent !== 'running'), 15000);
  check(await page.$eval(runStop, (b) => b.hidden), `stopped: ${await page.$eval('#runs .run:first-child .panel .outcome', (e) => e.textContent)}`);

  step('snippets with hostile parameters');
  const marker = path.join(work, 'pwned');
  const hostile = `it's "q" & 50% ; $(touch ${marker}) \`touch ${marker}\` <img src=x onerror=alert(1)>`;
  for (const name of ['echo-shell', 'echo-words']) {
    const before = await page.$$eval('#runs .run', (r) => r.length);
    await page.select('#mode', 'snippet');
    await page.select('#snippet', name);
    const inputs = await page.$$('#snippet-params input');
    check(inputs.length === 2, `${name}: the page asks for its two parameters`);
    await page.$eval('#snippet-params input[data-param="text"]', (e, v) => { e.value = v; }, hostile);
    await page.$eval('#snippet-params input[data-param="more"]', (e) => { e.value = 'a b'; });
    await page.click('#run');
    await waitFor(`${name} began`, async () => (await page.$$eval('#runs .run', (r) => r.length)) > before);
    await waitFor(`${name} ended`, () => page.$eval('#runs .run:first-child .panel .outcome', (e) => e.textContent.startsWith('exit')).catch(() => false), 20000);
    const out = (await readPanel(page, 'pc-1')).text;
    check(out === `${hostile}|a b|`, `${name}: each value arrives as one argument, unchanged (${JSON.stringify(out)})`);
  }
  check(!fs.existsSync(marker), 'no parameter ran as a command');
  check((await page.$$eval('img', (e) => e.length)) === 0, 'the hostile text is text in the panels, history and timeline');

  {
    step('a file from the agent to the browser');
    const remote = path.join(work, 'from-agent.bin');
    fs.writeFileSync(remote, crypto.randomBytes(2.5 * 1024 * 1024));
    await page.type('#get-path', remote);
    await page.click('#get-file');
    const saved = path.join(downloads, 'from-agent.bin');
    await waitFor('the download', () => fs.existsSync(saved) && fs.statSync(saved).size === fs.statSync(remote).size, 30000)
      .catch(async (e) => { throw new Error(`${e.message}: ${await page.$eval('#file-status', (x) => x.textContent)} ${fs.readdirSync(downloads)}`); });
    check(sha256(saved) === sha256(remote), 'the browser saved the file byte for byte (SHA-256)');
    const status = await page.$eval('#file-status', (e) => e.textContent);
    check(status.includes(sha256(remote)) && status.includes(String(fs.statSync(remote).size)), `size and SHA-256 shown (${status})`);

    step('a file from the browser to the agent');
    const local = path.join(work, 'to-agent.bin');
    fs.writeFileSync(local, crypto.randomBytes(1.7 * 1024 * 1024 + 13));
    fs.mkdirSync(path.join(work, 'up'));
    await page.type('#put-path', path.join(work, 'up') + '/');
    const input = await page.$('#put-file');
    await input.uploadFile(local);
    await waitFor('the upload', () => page.$eval('#file-status', (e) => e.textContent.includes('SHA-256') && e.textContent.includes('to-agent.bin')), 60000);
    const arrived = path.join(work, 'up', 'to-agent.bin');
    check(fs.existsSync(arrived) && sha256(arrived) === sha256(local), 'the agent has the file byte for byte (SHA-256)');
    const ustatus = await page.$eval('#file-status', (e) => e.textContent);
    check(ustatus.includes(sha256(local)) && !ustatus.includes('differ'), `its SHA-256 shown (${ustatus})`);

    step('the session exported');
    await page.click('#session-export-json');
    const jsonFile = await waitFor('the JSON export', () => fs.readdirSync(downloads).find((f) => /^session-pc-1-.*\.json$/.test(f)));
    const doc = JSON.parse(fs.readFileSync(path.join(downloads, jsonFile), 'utf8'));
    const sessionValue = info.replace(/^.*session/s, '');
    const has = (argv, outcome) => doc.commands.some((c) => JSON.stringify(c.argv) === JSON.stringify(argv) &&
      (outcome === undefined || c.outcome === outcome));
    check(doc.commands.every((c) => c.agent === 'pc-1' && c.session === sessionValue) &&
      has(['sleep', '60'], 'abbruch') && has(['printf', '%s|', hostile, 'a b'], '0') && has(['sh']) &&
      doc.commands.some((c) => c.argv.length === 0),
    `the JSON export has the session's commands with their outcomes: ${doc.commands.map((c) => `${JSON.stringify(c.argv)} ${c.outcome}`).join(' / ')}`);
    check(doc.commands.some((c) => (c.output || []).some((o) => o.data === `${hostile}|a b|`)), 'with their output');
    await page.click('#session-export-md');
    const mdFile = await waitFor('the Markdown export', () => fs.readdirSync(downloads).find((f) => /^session-pc-1-.*\.md$/.test(f)));
    const md = fs.readFileSync(path.join(downloads, mdFile), 'utf8');
    check(md.startsWith(`# Session ${sessionValue} on pc-1`), `the Markdown export names the session (${md.split('\n')[0]})`);
    check(/\| ` sleep 60 ` \| abbruch \|/.test(md) && /\| `+ printf .*a b.* `+ \| 0 \|/.test(md), `the Markdown export lists the commands and outcomes (${md.split('\n').filter((l) => /sleep|printf/.test(l)).join(' / ')})`);
    await page.click('#session-export-csv');
    const csvFile = await waitFor('the CSV export', () => fs.readdirSync(downloads).find((f) => /^session-pc-1-.*\.csv$/.test(f)));
    const csvRows = fs.readFileSync(path.join(downloads, csvFile), 'utf8').split(/\r?\n/);
    check(csvRows.some((r) => r.includes('abbruch') && r.includes('sleep 60')), `the CSV export has a row for each command (${csvRows.length} lines)`);

    step('the timeline from the history, before and after a reload');
    const timeline = () => page.$$eval('#timeline li', (l) => l.map((x) => ({
      kind: x.querySelector('.kind').textContent, text: x.querySelector('.what').textContent })));
    // The page's own event of the put gives way to the history's item of it.
    await waitFor('the put once in the live timeline', async () => {
      const puts = (await timeline()).filter((t) => t.kind === 'put');
      return puts.length === 1 && puts[0].text.includes(' bytes in ');
    }, 10000).catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await timeline())}`); });
    await page.reload({ waitUntil: 'domcontentloaded' });
    await waitFor('the agent online again', () => page.$eval('tr[data-name="pc-1"] .c-state', (e) => e.textContent === 'online').catch(() => false));
    await page.click('tr[data-name="pc-1"] td.c-name');
    await waitFor('the history in the timeline', async () => (await timeline()).some((t) => t.kind === 'put'), 15000);
    const items = await timeline();
    const of = (kind) => items.filter((t) => t.kind === kind);
    const size = fs.statSync(local).size;
    check(of('put').length === 1 && of('put')[0].text.includes('to-agent.bin') && of('put')[0].text.includes(`${size} bytes in `),
      `the put is one item with its total (${of('put').map((t) => t.text).join(' / ')})`);
    check(of('get').length === 1 && of('get')[0].text.includes(`${fs.statSync(remote).size} bytes`),
      `the get is one item (${of('get').map((t) => t.text).join(' / ')})`);
    check(of('stop').length === 2 && of('stop').every((t) => t.text.startsWith('stop ')),
      `the two stops, once each (${of('stop').map((t) => t.text).join(' / ')})`);
    check(of('input').filter((t) => t.text.includes(`cd '${shellDir}'`)).length === 1,
      `a typed line is one input (${of('input').map((t) => t.text).join(' / ')})`);
  }

  step('three window sizes');
  for (const [w, h] of [[1024, 768], [1280, 720], [2560, 1440]]) {
    await page.setViewport({ width: w, height: h });
    await new Promise((r) => setTimeout(r, 300));
    const fit = await page.evaluate(() => {
      const cut = [];
      // The head and a real agent's row (a text longer than its column shows its start, the
      // whole in its tooltip).
      for (const c of document.querySelectorAll('#agents th, #agents tr[data-name="pc-1"] td')) {
        if (c.scrollWidth > c.clientWidth + 1) cut.push(c.textContent);
      }
      for (const id of ['agents-pane', 'agents-list', 'run-pane', 'history-pane']) {
        const e = document.getElementById(id);
        if (e.scrollWidth > e.clientWidth + 1) cut.push(`#${id} ${e.scrollWidth} px in ${e.clientWidth}`);
      }
      return { wide: document.documentElement.scrollWidth, cut,
        sticky: getComputedStyle(document.querySelector('#agents thead th')).position,
        legend: document.querySelector('.legend-err') && document.querySelector('.legend-err').offsetWidth > 0 };
    });
    check(fit.wide <= w && fit.cut.length === 0 && fit.sticky === 'sticky' && fit.legend,
      `${w}x${h}: nothing beyond the window (${fit.wide} px), no cut cell (${fit.cut.join(', ')}), sticky head, the legend`);
    if (shots) {
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `console-session-${browserName}-${w}x${h}.png`), fullPage: true });
    }
  }
  step('hostile texts in the session view');
  await page.setViewport({ width: 1280, height: 720 });
  await page.click('tr[data-name="fake-1"] td.c-name');
  await waitFor('its session view', () => page.$eval('#session-title', (e) => e.textContent === 'Session of fake-1'));
  const shown = await page.$eval('#session-info', (e) => e.textContent);
  check(shown.includes(`host${markup}`) && shown.includes(`u${markup}`) && shown.includes(`s${markup}`) &&
    (await page.$$eval('#session img, #session b', (e) => e.length)) === 0, `the status's texts set as text (${shown})`);
  check(pageErrors.length === 0, `no errors in the page (${pageErrors.join(' | ')})`);
  await browser.close();
  browser = undefined;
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
