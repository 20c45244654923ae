// Session codes in the web console, in Debian's chromium driven by puppeteer-core, against a
// mosquitto with the dynamic-security plugin, `tova-ctl console --provision` and two real agents
// on one code: the note typed in the code form is shown as text, the code's line names the agent
// that uses it, a second agent on the code is a warning naming it, and the code's revoke button
// ends both sessions, deletes the account and leaves no retained status behind.
//
//   node codes_test.mjs --bin DIR
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import process from 'node:process';

import { browserTest, waitFor } from './kit.mjs';

const t = await browserTest({ name: 'codes_test', usage: '--bin DIR' });
const { bin, work, check } = t;

const ctrl = (port, args) => spawnSync('mosquitto_ctrl',
  ['-h', '127.0.0.1', '-p', String(port), '-u', 'admin', '-P', 'admin-pw', 'dynsec', ...args], { encoding: 'utf8' });

let browser;
try {
  const dynsec = path.join(work, 'dynsec.json');
  const init = spawnSync('mosquitto_ctrl', ['dynsec', 'init', dynsec, 'admin', 'admin-pw'], { encoding: 'utf8' });
  if (init.status !== 0) throw new Error(`dynsec init: ${init.stdout}${init.stderr}`);
  const { port, broker } = await t.startMosquitto({ anonymous: false, lines: [
    'plugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so', `plugin_opt_config_file ${dynsec}`] });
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
  const keys = t.keygen();
  for (const [name, text] of [['ctl.pass', 'ctl-pw'], ['admin.pass', 'admin-pw'],
    ['ctl.conf', 'user = ctl\npass-file = ctl.pass\nadmin-user = admin\nadmin-pass-file = admin.pass\n']]) {
    fs.writeFileSync(path.join(work, name), text, { mode: 0o600 });
  }
  const ctl = t.start('console', path.join(bin, 'tova-ctl'), ['console', '--provision'],
    t.ctlEnv(broker, { TOVA_CTL_CONFIG: path.join(work, 'ctl.conf') }));
  const url = await t.consoleUrl(ctl);

  browser = await t.launchBrowser();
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

  const agentEnv = { TOVA_BROKER: broker, TOVA_CODE: password, TOVA_SIGN_PUB: keys.pub };
  const { ready } = t;
  const first = t.startAgent('first', agentEnv);
  await ready(first);
  const host = os.hostname();
  const used = await waitFor('the code used', async () => (await item()).find((c) => c.use.includes(' on ')));
  check(used.use.startsWith(`${account} on ${host}`), `the code names its agent: ${JSON.stringify(used.use)}`);
  check(used.warning === '', 'no warning with one agent');

  // The second agent: under a host name of its own where that can be had.
  const own = process.getuid() === 0 && spawnSync('unshare', ['--uts', 'true']).status === 0;
  const second = own
    ? t.start('second', 'unshare', ['--uts', 'sh', '-c', 'hostname pc-zweit && exec "$0"', path.join(bin, 'tova-agent')], agentEnv)
    : t.startAgent('second', agentEnv);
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
  const end = await t.stop(ctl);
  check(end.code === 0, `tova-ctl console exit ${JSON.stringify(end)}`);
} catch (e) {
  t.fail(e);
}
await t.finish(browser);
