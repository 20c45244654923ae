// The console on a full disk, in Debian's chromium: the runs go on, the page shows a notice that
// the history is not kept (again after a reload), and the console says it once on standard
// error. The disk is a 192 KiB tmpfs in a mount namespace of the console's own when this runs as
// root, else a limit on the size of the files the console writes. Everything it starts it stops.
//
//   node history_notice_test.mjs --bin DIR
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import process from 'node:process';

import { browserTest, waitFor } from './kit.mjs';

const t = await browserTest({ name: 'history_notice_test', usage: '--bin DIR' });
const { bin, work, check } = t;

let browser;
try {
  const { broker } = await t.startMosquitto();
  const keys = t.keygen();
  const agent = t.startAgent('agent', { TOVA_BROKER: broker, TOVA_USER: 'voll-1', TOVA_SIGN_PUB: keys.pub });
  await t.ready(agent);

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
  const ctl = t.start('console', program, args, t.ctlEnv(broker, { TOVA_CTL_HISTORY: path.join(disk, 'history.sqlite') }));
  const url = await t.consoleUrl(ctl);

  browser = await t.launchBrowser();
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
  const end = await t.stop(ctl);
  check(end.code === 0, `tova-ctl console exit ${JSON.stringify(end)}`);
} catch (e) {
  t.fail(e);
}
await t.finish(browser);
