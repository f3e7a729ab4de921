// The details a person notices, in Chromium through `kelvora serve` on the demo services: an
// episode link after its show, tooltips that are whole, the light theme's batch header, row
// numbers under their heading, a failed search seen where one looks, whole sidebar status
// lines, failures told in sentences, grouped counts, and views that say when they are empty.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { axeViolations, cutOff, describe as told } from './checks.mjs';
import { eventually, startDemo, startKelvora } from './harness.mjs';

const PLACEHOLDER = 'Paste a Spotify or Apple Music link, or search';
const heading = (page, name) => page.getByRole('heading', { level: 1, name, exact: true });
const toast = (page, text) => page.getByRole('status').getByText(text, { exact: true }).last();

async function search(page, text) {
  const field = page.getByRole('textbox', { name: PLACEHOLDER });
  await field.fill(text);
  await field.press('Enter');
}

/** A finished batch of three songs whose files are on disk. */
function prepareQueue(data, music) {
  const folder = join(music, 'Harbour Files');
  mkdirSync(folder, { recursive: true });
  const batch = { id: 'files1', source: 'album:files', title: 'Harbour Files', cover: null, createdAt: Date.now() - 5000, done: true, folder };
  const items = [];
  const library = {};
  for (let i = 0; i < 3; i++) {
    const track = { id: `files1-t${i}`, title: `Harbour Files Track ${i + 1}`, artists: [{ name: 'Northern Lights' }], durationMs: 150000 };
    const path = join(folder, `0${i + 1} Northern Lights - ${track.title}.mp3`);
    writeFileSync(path, 'ID3');
    items.push({ key: `files1:${track.id}`, batchId: 'files1', track, index: i, format: 'mp3', state: 'done', progress: 100, attempts: 0, path });
    library[track.id] = path;
  }
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'queue.json'), JSON.stringify({ batches: [batch], items, library, folders: {} }));
}

let demo;
let k;
let work;
before(async () => {
  // Recordings trickle in, so a download stays under way while the tests look at it.
  demo = await startDemo({ rate: 20000 });
  work = mkdtempSync(join(tmpdir(), 'kelvora-details-'));
  prepareQueue(join(work, 'data'), join(work, 'Music'));
  k = await startKelvora(demo, { env: { KELVORA_DATA_DIR: join(work, 'data'), KELVORA_DOWNLOAD_DIR: join(work, 'Music') } });
  await k.invoke('settings_update', { change: { concurrency: 1 } });
});
after(async () => {
  await k?.stop();
  await demo?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('details', () => {
  const nav = () => k.page.getByRole('navigation', { name: 'Downloads' });
  const entry = (title) => nav().getByRole('listitem').filter({ has: k.page.getByRole('button', { name: new RegExp(`^${title}`) }) });

  test('an episode link after its show starts with that episode first and ticked; the show again with nothing ticked', async () => {
    const { page } = k;
    const rows = page.getByRole('table').getByRole('row');
    const selected = async (i) => (await rows.nth(i).getAttribute('aria-selected')) === 'true';
    for (const [link, first, ticked, button] of [
      [demo.links.podcast, 'Making Quiet Harbour', false, 'Download all'],
      [demo.links.episode, 'Touring the Coast', true, 'Download 1'],
      [demo.links.podcast, 'Making Quiet Harbour', false, 'Download all'],
    ]) {
      await search(page, link);
      await heading(page, 'Harbour Talks').waitFor();
      await page.locator('.track-tools').getByRole('button', { name: button, exact: true }).waitFor();
      assert.equal(await rows.nth(1).getAttribute('aria-label'), first, link);
      assert.equal(await selected(1), ticked, link);
      assert.equal(await selected(2), false, link);
    }
  });

  test('tooltips are whole and inside the window: a failed row’s error, the buttons of rows', async () => {
    const { page } = k;
    const tip = page.getByRole('tooltip');
    // A song whose search finds only weak candidates fails with an error: its page's row shows
    // a warning whose tooltip is the error, and the batch view's row tells it too.
    const song = await k.invoke('resolve', { text: demo.links.weak });
    await k.invoke('enqueue_tracks', { page: song, tracks: song.tracks, placements: null, force: false });
    const title = song.tracks[0].title;
    await search(page, demo.links.weak);
    await heading(page, title).waitFor();
    const warning = page.getByRole('row', { name: title, exact: true }).getByRole('button', { name: 'Retry', exact: true });
    await warning.waitFor({ timeout: 60000 });
    await warning.hover();
    await tip.getByText('No matching recording was found.', { exact: true }).waitFor();
    assert.deepEqual(await cutOff(tip), [], 'the warning’s tooltip');
    const download = page.getByRole('row', { name: title, exact: true }).getByRole('button', { name: 'Download 1' });
    await download.hover();
    await tip.getByText('Download 1', { exact: true }).waitFor();
    assert.deepEqual(await cutOff(tip), [], 'the download button’s tooltip');

    await entry(title).getByRole('button', { name: new RegExp(`^${title}`) }).click();
    const row = page.getByRole('region', { name: title }).getByRole('row', { name: title });
    await row.getByText('Failed', { exact: true }).waitFor();
    await row.hover({ position: { x: 200, y: 20 } });
    await tip.getByText('No matching recording was found.', { exact: true }).waitFor();
    assert.deepEqual(await cutOff(tip), [], 'the failed row’s error');

    // The folder button at the right edge of a finished row, in a narrow window.
    await entry('Harbour Files').getByRole('button', { name: /^Harbour Files/ }).click();
    await page.setViewportSize({ width: 700, height: 700 });
    const done = page.getByRole('region', { name: 'Harbour Files' }).getByRole('row', { name: 'Harbour Files Track 1' });
    await done.getByRole('button', { name: 'Show in Finder' }).hover();
    await tip.getByText('Show in Finder', { exact: true }).waitFor();
    assert.deepEqual(await cutOff(tip), [], 'the folder button’s tooltip');
    await page.setViewportSize({ width: 1200, height: 820 });
    await page.mouse.move(0, 0);
  });

  test('the light theme: the batch view’s counts line has its contrast', async () => {
    const { page } = k;
    await k.invoke('settings_update', { change: { theme: 'light' } });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await entry('Harbour Files').getByRole('button', { name: /^Harbour Files/ }).click();
    await page.getByText('3 of 3 downloaded', { exact: true }).waitFor();
    const found = await axeViolations(page, { include: '.batch-view .page-header', rules: ['color-contrast'] });
    assert.deepEqual(found, [], told(found));
    await k.invoke('settings_update', { change: { theme: 'dark' } });
  });

  test('row numbers and check marks sit under the centred “#”', async () => {
    const { page } = k;
    await search(page, demo.links.album);
    await heading(page, 'Quiet Harbour').waitFor();
    await page.getByRole('row', { name: 'Quiet Harbour Track 2', exact: true }).click();
    const centre = async (locator) => {
      const box = await locator.boundingBox();
      return box.x + box.width / 2;
    };
    // The text's own box: a range over the cell's text node (not over the element holding it).
    const textCentre = (locator) =>
      locator.evaluate((cell) => {
        const text = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT).nextNode();
        const range = document.createRange();
        range.selectNodeContents(text);
        const r = range.getBoundingClientRect();
        return r.left + r.width / 2;
      });
    const hash = await textCentre(page.getByRole('columnheader', { name: '#' }));
    const number = await textCentre(page.getByRole('row', { name: 'Quiet Harbour Track 3', exact: true }).locator('.c-num'));
    const mark = await centre(page.getByRole('row', { name: 'Quiet Harbour Track 2', exact: true }).locator('.c-num svg'));
    assert.ok(Math.abs(number - hash) <= 1.5, `the number at ${number}, the # at ${hash}`);
    assert.ok(Math.abs(mark - hash) <= 1.5, `the check mark at ${mark}, the # at ${hash}`);
    await page.getByRole('button', { name: 'Clear', exact: true }).click();
  });

  test('a failed search while scrolled down is seen where one looks', async () => {
    const { page } = k;
    await search(page, demo.links.longalbum);
    await heading(page, 'Long Tide').waitFor();
    await page.locator('.view-area').evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    await page.getByRole('row', { name: 'Long Tide Track 100', exact: true }).waitFor();
    await search(page, 'https://example.com/not-music');
    const alert = page.getByRole('alert');
    await alert.getByText('That link isn’t supported', { exact: true }).waitFor();
    const box = await alert.boundingBox();
    const area = await page.locator('.view-area').boundingBox();
    assert.ok(box.y >= area.y && box.y + box.height <= area.y + area.height, `the alert at ${box.y}, the view from ${area.y} to ${area.y + area.height}`);
    assert.ok((await page.locator('.view-area').evaluate((el) => el.scrollTop)) > 1000, 'the view stays where it was');
    await page.getByRole('textbox', { name: PLACEHOLDER }).press('x');
    await alert.waitFor({ state: 'detached' });
  });

  test('the sidebar’s status line is whole, and the entry’s tooltip holds it', async () => {
    const { page } = k;
    await search(page, demo.links.playlist);
    await heading(page, 'Evening Mix').waitFor();
    await page.getByRole('button', { name: 'Download all', exact: true }).click();
    const status = entry('Evening Mix').locator('.status');
    await status.getByText(/^Downloading \d+ of 5$/).waitFor();
    const whole = await status.evaluate((el) => el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight + 1);
    assert.ok(whole, 'the status is not cut');
    await entry('Evening Mix').getByRole('button', { name: /^Evening Mix/ }).hover();
    await page.getByRole('tooltip').getByText(/^Evening Mix\s+Playlist · Downloading \d+ of 5$/).waitFor();
    await page.mouse.move(0, 0);
  });

  test('Download all on 10 000 tracks: the counts are grouped', async () => {
    const { page } = k;
    await search(page, demo.links.bigplaylist);
    await heading(page, 'Ten Thousand Waves').waitFor();
    await page.getByRole('button', { name: 'Download all', exact: true }).click();
    await toast(page, 'Added 10,000 to downloads').waitFor({ timeout: 600000 });
    await entry('Ten Thousand Waves').locator('.status').getByText(/^Downloading [\d,]+ of 10,000$/).waitFor();
    await entry('Ten Thousand Waves').getByRole('button', { name: /^Ten Thousand Waves/ }).click();
    await page.getByRole('region', { name: 'Ten Thousand Waves' }).locator('.page-header .meta').getByText(/^[\d,]+ of 10,000 downloaded/).waitFor();
    // Seen: the batch is cancelled, so that its downloads do not run on through the suite.
    const batch = (await k.invoke('queue_snapshot')).batches.find((b) => b.title === 'Ten Thousand Waves');
    await k.invoke('cancel_batch', { batchId: batch.id });
  });

  test('a search with no results and a batch removed meanwhile say so', async () => {
    const { page } = k;
    await search(page, 'zzqx nothing here');
    await page.getByText('Nothing found for “zzqx nothing here”.', { exact: true }).waitFor();
    await entry('Harbour Files').getByRole('button', { name: /^Harbour Files/ }).click();
    await heading(page, 'Harbour Files').waitFor();
    await search(page, demo.links.album);
    await heading(page, 'Quiet Harbour').waitFor();
    await k.invoke('remove_batch', { batchId: 'files1' });
    await entry('Harbour Files').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await page.getByText('This download isn’t in your list any more.', { exact: true }).waitFor();
    assert.deepEqual(k.problems, []);
  });
});

describe('failures told in sentences', () => {
  let services;
  let down;
  before(async () => {
    services = await startDemo();
    down = await startKelvora(services);
  });
  after(async () => {
    await down?.stop();
    await services?.stop();
  });

  test('search words with the catalogue gone, then with kelvora serve stopped', async () => {
    const { page } = down;
    const alert = page.getByRole('alert');
    // A first search works (and the catalogue's session is set up); then the services go.
    await search(page, 'quiet harbour');
    await page.getByRole('region', { name: 'Songs' }).waitFor();
    await services.stop();
    services = null;
    await search(page, 'night drive');
    await alert.getByText('Couldn’t reach Spotify. Check your connection.', { exact: true }).waitFor({ timeout: 60000 });
    await down.stopServer();
    await search(page, 'quiet harbour');
    await alert.getByText('Kelvora stopped answering. Start it again, then reload this page.', { exact: true }).waitFor();
    assert.doesNotMatch(await alert.innerText(), /127\.0\.0\.1|fetch/i);
  });
});
