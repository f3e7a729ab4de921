// The collection pages and the search results in a real browser through `kelvora serve` on
// the demo services: paging, downloads with their numbering, range selection, the header's
// parts line, episode links, the search page's download button and a 10 000-track playlist.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, startDemo, startKelvora } from './harness.mjs';

const PLACEHOLDER = 'Paste a Spotify or Apple Music link, or search';

let demo;
let k;
before(async () => {
  demo = await startDemo();
  k = await startKelvora(demo);
});
after(async () => {
  await k?.stop();
  await demo?.stop();
});

async function open(page, text) {
  const field = page.getByRole('textbox', { name: PLACEHOLDER });
  await field.fill(text);
  await field.press('Enter');
}

const heading = (page, name) => page.getByRole('heading', { level: 1, name, exact: true });
const row = (page, name) => page.getByRole('table').getByRole('row', { name, exact: true });
const selected = async (page, name) => (await row(page, name).getAttribute('aria-selected')) === 'true';

async function batchTitled(title) {
  return eventually(async () => (await k.invoke('queue_snapshot')).batches.find((b) => b.title === title), 20000, `the batch ${title}`);
}

describe('collection pages', () => {
  test('Download all on an album whose first page is partial enqueues every track, numbered 1 to the total', async () => {
    const { page } = k;
    await open(page, demo.links.longalbum);
    await heading(page, 'Long Tide').waitFor();
    await page.locator('.page-header .meta').getByText(/130 tracks/).waitFor();
    const more = page.getByRole('button', { name: 'Load more · 100/130' });
    await more.waitFor();
    await page.getByRole('button', { name: 'Download all', exact: true }).click();
    await page.getByRole('status').getByText('Added 130 to downloads', { exact: true }).waitFor();
    await more.waitFor({ state: 'detached' });
    const batch = await batchTitled('Long Tide');
    // Nothing on the video site matches this choir: the first row's number cell turns into a
    // warning whose tooltip is the item's error and which retries the item.
    const first = row(page, 'Long Tide Track 1');
    const warning = first.getByRole('button', { name: 'Retry', exact: true });
    await warning.waitFor({ timeout: 60000 });
    await k.invoke('cancel_batch', { batchId: batch.id });
    const failed = (await k.invoke('batch_items', { batchId: batch.id })).find((it) => it.track.title === 'Long Tide Track 1');
    assert.equal(failed.state, 'failed');
    await warning.hover();
    await page.getByRole('tooltip').getByText(failed.error, { exact: true }).waitFor();
    const items = await k.invoke('batch_items', { batchId: batch.id });
    assert.equal(items.length, 130);
    for (const it of items) {
      const n = Number(/ Track (\d+)$/.exec(it.track.title)[1]);
      assert.equal(it.number, n, it.track.title);
      assert.equal(it.index, n - 1, it.track.title);
    }
    // Tracks of the later pages carry the album's defaults.
    const last = items.find((it) => it.track.title === 'Long Tide Track 130');
    assert.equal(last.track.album, 'Long Tide');
    assert.equal(last.track.tracksCount, 130);
    assert.deepEqual(k.problems, []);
  });

  test('Shift-click ticks a range from the anchor; Shift-click on a ticked row unticks back to it', async () => {
    const { page } = k;
    await open(page, demo.links.album);
    await heading(page, 'Quiet Harbour').waitFor();
    const name = (i) => `Quiet Harbour Track ${i}`;
    await row(page, name(3)).click();
    await row(page, name(7)).click({ modifiers: ['Shift'] });
    for (let i = 1; i <= 8; i++) assert.equal(await selected(page, name(i)), i >= 3 && i <= 7, `after the range, row ${i}`);
    await page.getByText('5 selected', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Download 5' }).waitFor();
    await row(page, name(5)).click({ modifiers: ['Shift'] });
    for (let i = 1; i <= 8; i++) assert.equal(await selected(page, name(i)), i === 3 || i === 4, `after unticking, row ${i}`);
    await page.getByText('2 selected', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Clear', exact: true }).click();
    await page.getByRole('button', { name: 'Download all', exact: true }).waitFor();
    assert.equal(await selected(page, name(3)), false);
    await page.screenshot({ path: process.env.KELVORA_COLLECTION_SCREENSHOT || `${k.root}/../kelvora-collection.png` });
  });

  test('an Apple Music album listing fewer tracks than its total says so', async () => {
    const { page } = k;
    await open(page, demo.links.applealbum);
    await heading(page, 'Harbour Lights (Live)').waitFor();
    const meta = await page.locator('.page-header .meta').textContent();
    assert.match(meta, /^Northern Lights · 2024 · 3 of 5 tracks · 9 min$/);
    assert.equal(await page.getByRole('button', { name: /^Load more/ }).count(), 0);
  });

  test('an episode link opens the podcast with that episode ticked; the main button downloads it alone', async () => {
    const { page } = k;
    await open(page, demo.links.episode);
    await heading(page, 'Harbour Talks').waitFor();
    assert.equal(await selected(page, 'Touring the Coast'), true);
    assert.equal(await selected(page, 'Making Quiet Harbour'), false);
    assert.equal(await page.locator('.actions .format-select').count(), 0, 'no format selector on a podcast');
    await page.locator('.track-tools').getByRole('button', { name: 'Download 1', exact: true }).click();
    await page.getByRole('status').getByText('Added 1 to downloads', { exact: true }).waitFor();
    const batch = await batchTitled('Harbour Talks');
    const items = await k.invoke('batch_items', { batchId: batch.id });
    assert.deepEqual(items.map((it) => it.track.title), ['Touring the Coast']);
    // Once the file is in the library the row shows it: a check in the number cell and the
    // folder button in place of the download button.
    const episode = row(page, 'Touring the Coast');
    await episode.getByRole('button', { name: 'Show in Finder', exact: true }).waitFor({ timeout: 60000 });
    await episode.getByRole('img', { name: 'Done', exact: true }).waitFor();
    assert.equal(await episode.getByRole('button', { name: 'Download 1' }).count(), 0);
  });

  test('the search page’s Download stays disabled, explaining why, until a song is ticked', async () => {
    const { page } = k;
    await open(page, 'Quiet Harbour');
    const songs = page.getByRole('region', { name: 'Songs' });
    await songs.getByRole('row', { name: 'Quiet Harbour Track 1', exact: true }).waitFor();
    const button = songs.getByRole('button', { name: 'Download', exact: true });
    assert.equal(await button.isDisabled(), true);
    await songs.locator('.track-tools .tip-anchor').first().hover();
    await page.getByRole('tooltip').getByText('Tick the songs to download', { exact: true }).waitFor();
    await songs.getByRole('row', { name: 'Quiet Harbour Track 2', exact: true }).click();
    const one = songs.locator('.track-tools').getByRole('button', { name: 'Download 1', exact: true });
    assert.equal(await one.isDisabled(), false);
    // The album card opens the album's page.
    await page.getByRole('region', { name: 'Albums' }).getByRole('button', { name: /^Quiet Harbour/ }).click();
    await heading(page, 'Quiet Harbour').waitFor();
  });

  test('an artist page: five top tracks until See All, the album column, the discography cards', async () => {
    const { page } = k;
    await open(page, demo.links.choir);
    await heading(page, 'Tidal Choir').waitFor();
    await page.locator('.page-header').getByText('4,321 monthly listeners', { exact: true }).waitFor();
    await page.locator('.page-header .kind').getByText('Artist', { exact: true }).waitFor();
    const rows = page.locator('.track-body [role=row]');
    assert.equal(await rows.count(), 5);
    await page.getByRole('button', { name: 'See All', exact: true }).click();
    assert.equal(await rows.count(), 7);
    await row(page, 'Long Tide Track 7').getByRole('cell', { name: 'Long Tide', exact: true }).waitFor();
    await page.getByRole('button', { name: 'Show Less', exact: true }).click();
    assert.equal(await rows.count(), 5);
    // Gathering the releases ends in every case with a notice (the queued count, or the failure)
    // and gives the button back.
    const toasts = page.getByRole('status').locator('.toast');
    await eventually(async () => (await toasts.count()) === 0, 10000, 'earlier notices to go');
    await page.getByRole('button', { name: 'Download all releases', exact: true }).click();
    await toasts.first().waitFor();
    await page.getByRole('button', { name: 'Download all releases', exact: true }).waitFor();
    const discography = page.getByRole('region', { name: 'Discography' });
    await discography.getByRole('tab', { name: 'Albums 1' }).waitFor();
    await discography.getByRole('button', { name: /^Long Tide/ }).getByText('2022 · Album', { exact: true }).waitFor();
    await discography.getByRole('button', { name: /^Long Tide/ }).click();
    await heading(page, 'Long Tide').waitFor();
  });

  test('Download all releases: every release in rank order, repeats dropped, one sub-folder per release', async () => {
    const { page } = k;
    await open(page, demo.links.artist);
    await heading(page, 'Northern Lights').waitFor();
    const discography = page.getByRole('region', { name: 'Discography' });
    await discography.getByRole('tab', { name: 'Singles and EPs 2' }).waitFor();
    await page.getByRole('button', { name: 'Download all releases', exact: true }).click();
    await page.getByRole('status').getByText('Added 17 to downloads', { exact: true }).waitFor({ timeout: 30000 });
    const batch = await eventually(
      async () => (await k.invoke('queue_snapshot')).batches.find((b) => /^artist:/.test(b.source ?? '')),
      20000,
      'the discography batch',
    );
    await k.invoke('cancel_batch', { batchId: batch.id });
    const items = await k.invoke('batch_items', { batchId: batch.id });
    const seen = items.map((it) => `${it.subfolder}/${String(it.number).padStart(2, '0')} ${it.track.title}`);
    assert.deepEqual(seen, [
      ...[1, 2, 3, 4].map((n) => `Night Drive/0${n} Night Drive Track ${n}`),
      ...[1, 2, 3, 4, 5, 6, 7, 8].map((n) => `Quiet Harbour/0${n} Quiet Harbour Track ${n}`),
      // the single's first song is an album song 1.5 s longer: taken once, from the album
      'Lanterns/02 Lanterns Track 2',
      'Tidal EP/01 Tidal EP Track 1',
      'Tidal EP/02 Tidal EP Track 2',
      // 3 s longer on the compilation: a recording of its own
      'Collected Lights/01 Night Drive Track 1',
      'Collected Lights/02 Collected Lights Track 2',
    ]);
    assert.deepEqual(k.problems, []);
  });

  test('a playlist of 10 000 tracks draws only the rows in view and reaches its last row', async () => {
    const { page } = k;
    await open(page, demo.links.bigplaylist);
    await heading(page, 'Ten Thousand Waves').waitFor();
    const more = page.getByRole('button', { name: /^Load more · / });
    await more.waitFor();
    // Page after page until the list is whole, clicked from inside the page as soon as the
    // button is back.
    await page.evaluate(async () => {
      const button = () => [...document.querySelectorAll('button')].find((x) => x.textContent.startsWith('Load more · '));
      for (let b = button(); b; b = button()) {
        const before = b.textContent;
        b.click();
        await new Promise((done) => {
          const check = () => {
            const now = button();
            if (!now || (now.textContent !== before && !now.disabled)) done();
            else setTimeout(check, 10);
          };
          check();
        });
      }
    });
    await more.waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('table').getAttribute('aria-rowcount'), '10001');
    const drawn = () => page.locator('.track-body [role=row]').count();
    assert.ok((await drawn()) < 80, `rows drawn at the top: ${await drawn()}`);
    await page.locator('.view-area').evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
    const last = row(page, 'Archive Reels Track 10000');
    await last.waitFor();
    assert.ok(await last.isVisible());
    assert.ok((await drawn()) < 80, `rows drawn at the bottom: ${await drawn()}`);
    await page.locator('.view-area').evaluate((el) => el.scrollTo({ top: el.scrollHeight / 2 }));
    await row(page, 'Archive Reels Track 1').waitFor({ state: 'detached' });
    assert.deepEqual(k.problems, []);
  });
});
