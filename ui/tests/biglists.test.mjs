// Long lists in Chromium through `kelvora serve` on the demo services: "Download all" on a
// 10 000-track playlist fetches the rest in the core with its progress on the button, and a
// 10 000-item batch view shows that it is loading and draws its first rows at once, then more
// as they come.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, startDemo, startKelvora } from './harness.mjs';

const PLACEHOLDER = 'Paste a Spotify or Apple Music link, or search';
const heading = (page, name) => page.getByRole('heading', { level: 1, name, exact: true });

let demo;
let k;
before(async () => {
  // Recordings trickle in, so the batch stays under way and quiet.
  demo = await startDemo({ rate: 20000 });
  k = await startKelvora(demo);
  await k.invoke('settings_update', { change: { concurrency: 1 } });
});
after(async () => {
  await k?.stop();
  await demo?.stop();
});

/** What the page shows, recorded on every change from the moment the page starts. */
function watchPage() {
  const read = () => ({
    button: document.querySelector('.track-tools .primary')?.textContent ?? null,
    rows: document.querySelectorAll('.item-body [role=row]').length,
    loading: document.querySelector('.batch-view [role=status]')?.textContent ?? null,
  });
  window.__seen = [];
  // The document itself: at the page's start it has no root element yet.
  new MutationObserver(() => window.__seen.push(read())).observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
  });
}
const seen = (page) => page.evaluate(() => window.__seen);

describe('long lists', () => {
  let batchId;

  test('Cancel beside the button stops fetching the rest, and nothing is queued', async () => {
    const { page } = k;
    const field = page.getByRole('textbox', { name: PLACEHOLDER });
    await field.fill(demo.links.bigplaylist);
    await field.press('Enter');
    await heading(page, 'Ten Thousand Waves').waitFor();
    await page.getByRole('button', { name: 'Download all', exact: true }).click();
    await page.getByRole('button', { name: /^Getting the tracks… [\d,]+ of 10,000$/ }).waitFor();
    await page.locator('.track-tools').getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.getByRole('button', { name: 'Download all', exact: true }).waitFor({ timeout: 600000 });
    assert.equal(await page.locator('.track-tools').getByRole('button', { name: 'Cancel' }).count(), 0);
    assert.equal(await page.getByRole('status').getByText(/^Added/).count(), 0, 'nothing was added');
    assert.deepEqual((await k.invoke('queue_snapshot')).batches, []);
    // A fresh start for the next test: the page as resolved, without the pages fetched.
    await page.evaluate(() => sessionStorage.removeItem('kelvora-views'));
    await page.reload();
    await page.locator('.view-area .home').waitFor();
  });

  test('Download all on 10 000 tracks: the rest comes from the core, with progress on the button, in order', async () => {
    const { page } = k;
    const field = page.getByRole('textbox', { name: PLACEHOLDER });
    await field.fill(demo.links.bigplaylist);
    await field.press('Enter');
    await heading(page, 'Ten Thousand Waves').waitFor();
    await page.evaluate(watchPage);
    const pages = [];
    page.on('request', (r) => {
      const name = new URL(r.url()).pathname.split('/').pop();
      if (['playlist_page', 'collection_tracks', 'enqueue_tracks'].includes(name)) pages.push(name);
    });
    await page.getByRole('button', { name: 'Download all', exact: true }).click();
    await page.getByRole('status').getByText('Added 10,000 to downloads', { exact: true }).waitFor({ timeout: 600000 });
    assert.deepEqual(pages, ['collection_tracks', 'enqueue_tracks'], 'one command fetches the rest');
    const texts = (await seen(page)).map((x) => x.button);
    assert.ok(
      texts.some((x) => /^Getting the tracks… [\d,]+ of 10,000$/.test(x)),
      `the button shows the progress: ${JSON.stringify([...new Set(texts)].slice(0, 8))}`,
    );
    // The list is whole and nothing more is to load.
    assert.equal(await page.getByRole('table').getAttribute('aria-rowcount'), '10001');
    assert.equal(await page.getByRole('button', { name: /^Load more/ }).count(), 0);
    const batch = await eventually(async () => (await k.invoke('queue_snapshot')).batches.find((b) => b.title === 'Ten Thousand Waves'), 20000, 'the batch');
    batchId = batch.id;
    const items = await k.invoke('batch_items', { batchId });
    assert.equal(items.length, 10000);
    items.forEach((it, i) => assert.equal(it.track.title, `Archive Reels Track ${i + 1}`));
  });

  test('a 10 000-item batch view shows that it is loading and draws its first rows before the rest', async () => {
    const { page } = k;
    await page.getByRole('navigation', { name: 'Downloads' }).getByRole('button', { name: /^Ten Thousand Waves/ }).click();
    await heading(page, 'Ten Thousand Waves').waitFor();
    // Opened afresh (a reload keeps the view), watched from the page's start.
    await page.addInitScript(watchPage);
    await page.reload();
    const view = page.getByRole('region', { name: 'Ten Thousand Waves' });
    await view.getByRole('row', { name: 'Archive Reels Track 1', exact: true }).waitFor();
    // More rows follow, a page at a time, while the line says how far the loading got.
    const table = view.getByRole('table', { name: 'Tracks' });
    await eventually(async () => Number(await table.getAttribute('aria-rowcount')) > 1001, 120000, 'the next page of items');
    const states = await seen(page);
    const loading = states.filter((s) => s.loading);
    assert.ok(
      loading.some((s) => /^Loading the songs… 100 of 10,000$/.test(s.loading)) &&
        loading.some((s) => /^Loading the songs… 1,100 of 10,000$/.test(s.loading)),
      `the loading line: ${JSON.stringify([...new Set(loading.map((s) => s.loading))])}`,
    );
    assert.ok(states.some((s) => s.rows > 0 && s.loading), 'rows drawn while the rest was still loading');
    await k.invoke('cancel_batch', { batchId });
    assert.deepEqual(k.problems, []);
  });
});
