// Following a collection in a real browser through `kelvora serve` on the demo services: follow
// from an album page, see it in the sidebar with its last check, check it now, stop following
// (its files stay), and the drawer's interval row.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually, filesBelow, startDemo, startKelvora } from './harness.mjs';
import { axeViolations, describe as told } from './checks.mjs';

let demo;
let k;
before(async () => {
  demo = await startDemo();
  k = await startKelvora(demo, { open: demo.links.album });
});
after(async () => {
  await k?.stop();
  await demo?.stop();
});

const heading = (page, name) => page.getByRole('heading', { level: 1, name, exact: true });
const toast = (page, text) => page.getByRole('status').getByText(text, { exact: true }).last();
/** The audio files of a folder (not its record). */
const audio = (folder) => filesBelow(folder).filter((f) => !f.endsWith('.json'));
const following = (page) => page.getByRole('navigation').getByRole('region', { name: 'Following', exact: true });

describe('following', () => {
  test('follow from an album page, see it in the sidebar, check now, stop following', async () => {
    const { page } = k;
    await heading(page, 'Quiet Harbour').waitFor();
    const follow = page.getByRole('button', { name: 'Follow', exact: true });
    assert.equal(await follow.getAttribute('aria-pressed'), 'false');
    await follow.click();

    const folder = `${k.music}/Quiet Harbour`;
    await toast(page, `Following Quiet Harbour. Its new songs go to ${folder}.`).waitFor();
    const followed = page.getByRole('button', { name: 'Following', exact: true });
    await followed.waitFor();
    assert.equal(await followed.getAttribute('aria-pressed'), 'true');

    // The sidebar lists it with the first check's outcome once its songs are in the folder.
    const section = following(page);
    const entry = section.getByRole('button', { name: 'Quiet Harbour', exact: true });
    await entry.waitFor();
    await section.getByText('8 new', { exact: true }).waitFor({ timeout: 120000 });
    assert.equal(audio(folder).length, 8);
    const [stored] = (await k.invoke('follows_list')).follows;
    assert.equal(stored.key, (await k.invoke('resolve', { text: demo.links.album })).key);
    assert.equal(stored.folder, folder);

    // Check now: nothing is new, and the line says when it was checked.
    await section.getByRole('button', { name: 'More for Quiet Harbour', exact: true }).click();
    await page.getByRole('menuitem', { name: 'Check now', exact: true }).click();
    await section.getByText('Checked just now', { exact: true }).waitFor({ timeout: 60000 });
    assert.equal(audio(folder).length, 8);
    const checked = (await k.invoke('follows_list')).follows[0];
    assert.equal(checked.lastCheck.found, 0);
    assert.equal(checked.lastCheck.error, null);

    if (process.env.KELVORA_FOLLOW_SCREENSHOT) await page.screenshot({ path: process.env.KELVORA_FOLLOW_SCREENSHOT });
    const violations = await axeViolations(page);
    assert.deepEqual(violations, [], told(violations));

    // Stop following, from the keyboard: the menu button, then the question, which keeps the files.
    await section.getByRole('button', { name: 'More for Quiet Harbour', exact: true }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('menuitem', { name: 'Stop following', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Stop following Quiet Harbour?' });
    await dialog.waitFor();
    await dialog.getByText('Kelvora stops looking for new songs in it. The files in its folder stay where they are.').waitFor();
    if (process.env.KELVORA_FOLLOW_DIALOG_SCREENSHOT) await page.screenshot({ path: process.env.KELVORA_FOLLOW_DIALOG_SCREENSHOT });
    // Cancel keeps the follow.
    await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal((await k.invoke('follows_list')).follows.length, 1);

    await followed.click();  // the page's button asks the same question
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Stop following', exact: true }).click();
    await toast(page, 'Stopped following Quiet Harbour. Its files stay.').waitFor();
    await section.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Follow', exact: true }).waitFor();
    assert.equal((await k.invoke('follows_list')).follows.length, 0);
    assert.equal(audio(folder).length, 8, 'the files stay');
    assert.deepEqual(k.problems, []);
  });

  test('the drawer sets how often the followed collections are checked', async () => {
    const { page } = k;
    await page.keyboard.press('Control+Comma');
    const choice = page.getByRole('combobox', { name: 'Check followed collections', exact: true });
    await choice.waitFor();
    assert.equal(await choice.inputValue(), '6', 'every 6 hours by default');
    await choice.selectOption({ label: 'Every hour' });
    await eventually(async () => (await k.invoke('settings_get')).followCheckHours === 1, 10000, 'the setting');
    await choice.selectOption({ label: 'Off' });
    await eventually(async () => (await k.invoke('settings_get')).followCheckHours === 0, 10000, 'the setting');
    await page.keyboard.press('Escape');
  });
});

describe('a follows file that cannot be read', () => {
  test('is set aside and the page says so', async () => {
    const work = mkdtempSync(join(tmpdir(), 'kelvora-follows-'));
    const data = join(work, 'data');
    mkdirSync(data, { recursive: true });
    writeFileSync(join(data, 'follows.json'), '{"follows": [');
    const other = await startKelvora(demo, { env: { KELVORA_DATA_DIR: data } });
    try {
      await toast(other.page, 'The list of followed collections couldn’t be read. Kelvora kept a copy of it and started a new one.').waitFor();
      const aside = readdirSync(data).filter((n) => n.startsWith('follows.damaged-'));
      assert.equal(aside.length, 1);
      assert.equal(readFileSync(join(data, aside[0]), 'utf8'), '{"follows": [');
      assert.deepEqual(JSON.parse(readFileSync(join(data, 'follows.json'), 'utf8')), { follows: [] });
    } finally {
      await other.stop();
      rmSync(work, { recursive: true, force: true });
    }
  });
});
