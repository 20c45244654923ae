// The web console in a real browser: Debian's chromium (over CDP) or firefox-esr (over WebDriver
// BiDi), driven by puppeteer-core, against a mosquitto on loopback, two real agents and
// `tova-ctl console`. Everything it starts it stops.
//
//   node console_test.mjs --bin DIR [--shot FILE] [--browser chromium|firefox]
//
// DIR holds tova-agent and tova-ctl; FILE gets a screenshot of the page after the runs. The
// browsers are $CHROMIUM (/usr/bin/chromium) and $FIREFOX (/usr/bin/firefox-esr).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import process from 'node:process';

import { browserTest, linkRe, markupSelector, readPanel, stop, waitFor, wsTry } from './kit.mjs';

const t = await browserTest({ name: 'console_test', usage: '--bin DIR [--shot FILE] [--browser chromium|firefox]',
  browsers: ['chromium', 'firefox'] });
const { bin, browserName, check, step, start, launchBrowser } = t;
const shot = t.arg('--shot', '');

function get(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    }).on('error', reject);
  });
}

// The CPU time a process has used, in seconds (Linux).
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

let browser;
try {
  console.log(`browser: ${browserName}`);
  step('mosquitto on loopback');
  const { broker } = await t.startMosquitto();

  step('a signing key and two agents');
  const keys = t.keygen();
  const agents = await t.startAgents(['buero-1', 'buero-2'], broker, keys.pub);

  step('tova-ctl console');
  // The console's file for --link goes to a runtime directory of the test's own.
  const ctlEnv = t.ctlEnv(broker);
  const runtimeDir = ctlEnv.XDG_RUNTIME_DIR;
  // openFiles: the console under that limit of open files.
  const startConsole = async (openFiles) => {
    const proc = openFiles
      ? start('console', '/bin/sh', ['-c', `ulimit -n ${openFiles} && exec "$0" console`, path.join(bin, 'tova-ctl')], ctlEnv)
      : start('console', path.join(bin, 'tova-ctl'), ['console'], ctlEnv);
    return [proc, await t.consoleUrl(proc)];
  };
  const [ctl, url] = await startConsole();
  const origin = new URL(url).origin;
  const consolePort = Number(new URL(url).port);
  const files = fs.readdirSync(runtimeDir);
  check(files.length === 1 && (fs.statSync(path.join(runtimeDir, files[0])).mode & 0o777) === 0o600,
    `the console's file for --link, mode 0600 (${files})`);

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
  check(page.url() === `${origin}/`, 'the token leaves the address bar');
  const key = await waitFor('the page\'s key', () => page.evaluate(() => sessionStorage.getItem('tova_key')));
  check(/^[0-9a-f]{64}$/.test(key), 'the token is traded for a key in the page\'s sessionStorage');
  check((await page.cookies()).length === 0, 'no cookie');

  step('agents live');
  const stateOf = (name) => page.$eval(`tr[data-name="${name}"] .c-state`, (e) => e.textContent)
    .catch(() => '');
  await waitFor('both agents online', async () =>
    (await stateOf('buero-1')) === 'online' && (await stateOf('buero-2')) === 'online');
  check(true, 'both agents listed online');
  check(/^2 online \/ 2 all/.test(await page.$eval('#counts', (e) => e.textContent)), 'counts 2 online / 2 all');

  step('a page of another local server, on another port, in the same browser');
  const seen = [];
  const other = http.createServer((req, res) => {
    seen.push({ url: req.url, headers: req.headers });
    if (req.url === '/') {
      res.setHeader('Content-Type', 'text/html');
      // It also tries the console itself: its page from here, and its WebSocket.
      res.end(`<!doctype html><img src="/pixel.png"><script>
        fetch('${origin}/', { mode: 'no-cors', credentials: 'include' }).catch(() => {});
        const ws = new WebSocket('ws://127.0.0.1:${consolePort}/ws');
        ws.onopen = () => ws.send(JSON.stringify({ t: 'auth', key: '', token: '' }));
        ws.onmessage = (e) => fetch('/report?' + encodeURIComponent(e.data));
        ws.onclose = () => fetch('/closed');
      </script>`);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  const otherPort = other.address().port;
  const otherPage = await browser.newPage();
  await otherPage.goto(`http://127.0.0.1:${otherPort}/`, { waitUntil: 'load' });
  await waitFor('its script to end', () => seen.some((r) => r.url === '/closed'));
  other.close();
  await otherPage.close();
  const received = JSON.stringify(seen);
  check(!received.includes(key), 'the other server never received the page\'s key');
  check(!seen.some((r) => r.url.startsWith('/report')), `its page got nothing on the console's WebSocket (${seen.map((r) => r.url)})`);
  check(seen.every((r) => !r.headers.cookie), 'no cookie reached it');
  // Whatever it got, replayed by a program that forges the console's Origin: refused.
  const candidates = [...new Set([...(received.match(/[0-9A-Za-z_-]{16,}/g) || []), ''])];
  const cookies = seen.map((r) => r.headers.cookie).filter(Boolean).join('; ');
  let admitted = 0;
  for (const c of candidates) {
    const r = await wsTry(consolePort, { origin, cookie: cookies, messages: [JSON.stringify({ t: 'auth', key: c, token: c })], untilHello: true });
    if (r.messages.some((m) => JSON.parse(m).t === 'hello')) admitted++;
  }
  check(admitted === 0, `none of ${candidates.length} replays of what it received gets in`);
  const control = await wsTry(consolePort, { origin, messages: [JSON.stringify({ t: 'auth', key })], untilHello: true }, 1500);
  check(control.messages.some((m) => JSON.parse(m).t === 'hello'),
    'the same replay with the page\'s key gets in (the replay would have shown a leak)');
  const wrongOrigin = await wsTry(consolePort, { origin: `http://127.0.0.1:${otherPort}`, messages: [JSON.stringify({ t: 'auth', key })], untilHello: true });
  check(wrongOrigin.status === 403, `the page's key from another Origin: ${wrongOrigin.status}`);

  step('a second browser through a fresh --link; the first page stays in');
  const linkRun = spawnSync(path.join(bin, 'tova-ctl'), ['console', '--link'], { env: { PATH: process.env.PATH, ...ctlEnv } });
  const fresh = (linkRe.exec(linkRun.stdout.toString()) || [])[1];
  check(linkRun.status === 0 && fresh && fresh !== url && fresh.startsWith(`${origin}/#token=`),
    `console --link prints a fresh link (${linkRun.status} ${linkRun.stdout}${linkRun.stderr})`);
  const second = await browser.createBrowserContext();
  const page3 = await second.newPage();
  await page3.goto(fresh, { waitUntil: 'domcontentloaded' });
  await waitFor('the second browser to list the agents', () =>
    page3.$eval('tr[data-name="buero-1"] .c-state', (e) => e.textContent === 'online').catch(() => false));
  check(true, 'the second browser is in');
  const spent = await second.newPage();
  await spent.goto(url, { waitUntil: 'domcontentloaded' });
  await waitFor('the spent link to be refused', () =>
    spent.$eval('#link', (e) => e.textContent.includes('tova-ctl console --link')).catch(() => false));
  check(true, 'the first link does not work a second time');
  await second.close();

  step('a second console on the same machine, in the same browser; the first page stays in');
  const [ctlB, urlB] = await startConsole();
  const pageB = await browser.newPage();
  await pageB.goto(urlB, { waitUntil: 'domcontentloaded' });
  await waitFor('the second console\'s page to list the agents', () =>
    pageB.$eval('tr[data-name="buero-1"] .c-state', (e) => e.textContent === 'online').catch(() => false));
  const several = spawnSync(path.join(bin, 'tova-ctl'), ['console', '--link'], { env: { PATH: process.env.PATH, ...ctlEnv } });
  check(several.status !== 0 && several.stderr.toString().includes('several consoles are running'),
    `--link with two consoles asks which (${several.stderr.toString().trim()})`);
  const named = spawnSync(path.join(bin, 'tova-ctl'), ['console', '--link', '--listen', `127.0.0.1:${consolePort}`],
    { env: { PATH: process.env.PATH, ...ctlEnv } });
  check(named.status === 0 && named.stdout.toString().includes(`${origin}/#token=`), '--link --listen names the one');
  await pageB.close();
  await stop(ctlB);
  await page.reload({ waitUntil: 'domcontentloaded' });
  await waitFor('the first page after a reload', () =>
    page.$eval('tr[data-name="buero-1"] .c-state', (e) => e.textContent === 'online').catch(() => false));
  check(true, 'the first console\'s page is still in after a reload');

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
    await waitFor(`${what}: the history`, () => p.$$eval('#history li', (l) => l.length >= 2));
    const items = await p.$$eval('#history li', (l) => l.map((e) => ({
      id: e.dataset.id, agent: e.dataset.agent, cmd: e.querySelector('.cmd').textContent,
      outcome: e.querySelector('.outcome').textContent,
    })));
    // A shell line as typed; the fan-out one entry with both agents.
    check(items.length === 2 && items[0].cmd === 'exit 3' && items[0].outcome.startsWith('exit 3') &&
      items[1].cmd.startsWith('printf') && items[1].agent === 'buero-1,buero-2' && items[1].outcome === '2× exit 0',
      `${what}: history newest first ${JSON.stringify(items.map((i) => [i.agent, i.cmd, i.outcome]))}`);
    const one = items[1];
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

  check(fs.readdirSync(runtimeDir).length === 0, 'the console\'s file goes with it');

  step('a new console on the same history file, with at most 128 open files');
  const [ctl2, url2] = await startConsole(128);
  browser = await launchBrowser();
  const page2 = await browser.newPage();
  await page2.goto(url2, { waitUntil: 'domcontentloaded' });
  await historyShows(page2, 'new console');

  step('600 idle connections, more than it may open');
  const port2 = Number(new URL(url2).port);
  const idle = [];
  for (let i = 0; i < 600; i++) {
    const sock = net.connect(port2, '127.0.0.1');
    sock.on('error', () => {});
    idle.push(sock);
  }
  await new Promise((r) => setTimeout(r, 1000));
  const cpu0 = cpuSeconds(ctl2.child.pid);
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, 3000));
  const cpuShare = (cpuSeconds(ctl2.child.pid) - cpu0) / ((Date.now() - t0) / 1000);
  console.log(`console CPU while flooded: ${(cpuShare * 100).toFixed(1)} % of a core (target < 20 %)`);
  check(cpuShare < 0.2, 'the console does not spin while out of file descriptors');
  const key2 = await page2.evaluate(() => sessionStorage.getItem('tova_key'));
  const t1 = Date.now();
  const during = await wsTry(port2, { origin: new URL(url2).origin, messages: [JSON.stringify({ t: 'auth', key: key2 })], untilHello: true }, 5000);
  const answeredIn = Date.now() - t1;
  console.log(`an admitted page's hello while flooded: ${answeredIn} ms (target < 3000 ms)`);
  check(during.messages.some((m) => JSON.parse(m).t === 'hello') && answeredIn < 3000,
    'a page with its key still gets in while the connections are held');
  for (const sock of idle) sock.destroy();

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
  // In a narrow window the runs are below the agents: the box in view for the wheel.
  await box.evaluate((e) => e.scrollIntoView({ block: 'center' }));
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

  step('one stop for every agent of a fan-out');
  // buero-2 is gone: another agent beside buero-1.
  const third = t.startAgent('buero-3', { TOVA_BROKER: broker, TOVA_AGENT_ID: 'buero-3', TOVA_USER: 'buero-3', TOVA_SIGN_PUB: keys.pub });
  await waitFor('buero-3 online', () => page2.$eval('tr[data-name="buero-3"] .c-state', (e) => e.textContent === 'online').catch(() => false));
  check(third.text.includes('verbunden und bereit'), 'buero-3 ready');
  await page2.click('tr[data-name="buero-3"] input.pick');
  await page2.click('#line', { count: 3 });
  await page2.keyboard.press('Backspace');
  await page2.type('#line', 'sleep 60');
  await page2.keyboard.press('Enter');
  const outcomes = () => page2.$$eval('#runs .run:first-child .panel .outcome', (o) => o.map((e) => e.textContent));
  await waitFor('both running', async () => (await page2.$eval('#runs .run:first-child .run-head', (e) => e.textContent)) === 'sleep 60' &&
    (await page2.$eval('#runs .run:first-child .stop-all', (b) => !b.hidden)) &&
    (await page2.$$eval('#runs .run:first-child .panel button.stop', (b) => b.filter((x) => !x.hidden).length)) === 2);
  await page2.click('#runs .run:first-child .stop-all');
  await waitFor('both stopped', async () => (await outcomes()).every((o) => o.startsWith('exit -1')), 15000);
  check(true, `"stop all" stops each agent's command (${(await outcomes()).join(' / ')})`);
  await browser.close();
  browser = undefined;
  await stop(ctl2);
} catch (e) {
  t.fail(e);
}
await t.finish(browser);
