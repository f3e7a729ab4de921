// The downloads panel in Chromium through `kelvora serve`: a queue restored from a prepared
// queue.json gives the finished batches their exact status lines, and the demo services give a
// song whose download finds only weak candidates to pick from.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { eventually, filesBelow, startDemo, startKelvora } from './harness.mjs';

const toast = (page, text) => page.getByRole('status').getByText(text, { exact: true }).last();
const heading = (page, name) => page.getByRole('heading', { level: 1, name, exact: true });

/** A queue.json with finished batches, their files under `music`. Oldest first. */
function prepareQueue(data, music) {
  const batches = [];
  const items = [];
  const library = {};
  let created = Date.now() - 100000;
  const addBatch = (id, source, title, states, { keepFiles = true } = {}) => {
    const folder = join(music, title);
    mkdirSync(folder, { recursive: true });
    batches.push({ id, source, title, cover: null, createdAt: (created += 1000), done: true, folder });
    states.forEach((state, i) => {
      const track = { id: `${id}-t${i}`, title: `${title} Track ${i + 1}`, artists: [{ name: 'Northern Lights' }], durationMs: 150000 + i * 1000 };
      const item = { key: `${id}:${track.id}`, batchId: id, track, index: i, format: 'mp3', state, progress: state === 'done' || state === 'skipped' ? 100 : 0, attempts: 0 };
      if (state === 'done' || state === 'skipped') {
        const path = join(folder, `${String(i + 1).padStart(2, '0')} ${track.title}.mp3`);
        if (keepFiles) writeFileSync(path, 'ID3');
        item.path = path;
        library[track.id] = path;
      }
      items.push(item);
    });
  };
  addBatch('fix1', 'album:allhere', 'All Here', Array(10).fill('skipped'));
  addBatch('fix2', 'playlist:stopped', 'Stopped Early', ['cancelled', 'cancelled', 'cancelled']);
  addBatch('fix3', 'apple:album:mostly', 'Mostly Stopped', ['done', 'cancelled', 'cancelled']);
  addBatch('fix4', 'track:gone', 'Gone Song', ['done'], { keepFiles: false });
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'queue.json'), JSON.stringify({ batches, items, library, folders: {} }));
}

let demo;
let k;
let work;
before(async () => {
  demo = await startDemo();
  work = mkdtempSync(join(tmpdir(), 'kelvora-downloads-'));
  const data = join(work, 'data');
  const music = join(work, 'Music');
  prepareQueue(data, music);
  k = await startKelvora(demo, { env: { KELVORA_DATA_DIR: data, KELVORA_DOWNLOAD_DIR: music } });
  k.music = music;
});
after(async () => {
  await k?.stop();
  await demo?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('the downloads panel', () => {
  const nav = () => k.page.getByRole('navigation', { name: 'Downloads' });
  const entry = (title) => nav().getByRole('listitem').filter({ has: k.page.getByRole('button', { name: new RegExp(`^${title}`) }) });

  test('finished batches: newest first, their kind words and status lines', async () => {
    const { page } = k;
    await entry('Gone Song').waitFor();
    const titles = await nav().locator('.history-text .title').allInnerTexts();
    assert.deepEqual(titles.map((x) => x.trim()), ['Gone Song', 'Mostly Stopped', 'Stopped Early', 'All Here']);
    for (const [title, line] of [
      ['All Here', 'Album0 songs'],
      ['Stopped Early', 'PlaylistCancelled'],
      ['Mostly Stopped', 'Album1 song · 2 cancelled'],
      ['Gone Song', 'Song1 song'],
    ])
      assert.equal((await entry(title).locator('.history-line').innerText()).replace(/\s+/g, ''), line.replace(/\s+/g, ''), title);
    assert.equal(await entry('Mostly Stopped').getByRole('img', { name: 'Apple Music' }).count(), 1);
    assert.equal(await entry('All Here').getByRole('img', { name: 'Spotify' }).count(), 1);
    assert.equal(await nav().getByRole('progressbar').count(), 0, 'finished batches have no bar');
    await page.screenshot({ path: process.env.KELVORA_DOWNLOADS_SCREENSHOT || join(work, '..', 'kelvora-downloads.png') });
  });

  test('a batch whose songs were all here: 0 of 0 downloaded, 10 already here', async () => {
    const { page } = k;
    await entry('All Here').getByRole('button', { name: /^All Here/ }).click();
    const view = page.getByRole('region', { name: 'All Here' });
    await heading(page, 'All Here').waitFor();
    await view.getByText('0 of 0 downloaded · 10 already here', { exact: true }).waitFor();
    const rows = view.getByRole('table', { name: 'Tracks' }).getByRole('row');
    await eventually(async () => (await rows.count()) === 11, 10000, 'a heading row and ten items');
    assert.equal(await view.getByRole('row', { name: 'All Here Track 3' }).getByText('Have it', { exact: true }).count(), 1);
    assert.equal(await view.getByRole('button', { name: 'Retry failed' }).count(), 0);
  });

  test('revealing a deleted file says so and opens its folder', async () => {
    const { page } = k;
    await entry('Gone Song').getByRole('button', { name: /^Gone Song/ }).click();
    const row = page.getByRole('region', { name: 'Gone Song' }).getByRole('row', { name: 'Gone Song Track 1' });
    const opened = page.waitForRequest((r) => r.url().endsWith('/invoke/shell_open'));
    await row.getByRole('button', { name: 'Show in Finder' }).click();
    await toast(page, 'That file isn’t there any more.').waitFor();
    assert.deepEqual(JSON.parse((await opened).postData()), { path: join(k.music, 'Gone Song') });
  });

  test('a song with only weak candidates fails; picking one downloads it', async () => {
    const { page } = k;
    const song = await k.invoke('resolve', { text: demo.links.weak });
    await k.invoke('enqueue_tracks', { page: song, tracks: song.tracks, placements: null, force: false });
    const title = song.tracks[0].title;
    await entry(title).getByRole('button', { name: new RegExp(`^${title}`) }).click();
    const view = page.getByRole('region', { name: title });
    const row = view.getByRole('row', { name: title });
    await row.getByText('Failed', { exact: true }).waitFor({ timeout: 60000 });
    await row.getByRole('button', { name: 'Retry' }).waitFor();
    await row.hover();
    assert.equal(await page.getByRole('tooltip').innerText(), 'No matching recording was found.', 'the row tells its error');
    await row.getByRole('button', { name: 'Choose a source' }).click();
    const list = view.getByRole('group', { name: 'Choose a source' });
    const choice = list.getByRole('button', { name: /Faded Signal \(Piano Cover\)/ });
    assert.match(await choice.innerText(), /Harbour Piano Covers · 4:01/);
    assert.equal(await list.getByRole('button').count(), 2);
    await page.screenshot({ path: process.env.KELVORA_CANDIDATES_SCREENSHOT || join(work, '..', 'kelvora-candidates.png') });
    await choice.click();
    await list.waitFor({ state: 'detached' });
    await row.getByText('Done', { exact: true }).waitFor({ timeout: 60000 });
    const item = (await k.invoke('batch_items', { batchId: (await k.invoke('queue_snapshot')).batches[0].id }))[0];
    assert.equal(item.matchedBy, 'picked');
    assert.match(item.sourceUrl, /weakcover01/);
    assert.ok(existsSync(item.path), item.path);
    assert.ok(filesBelow(k.music).includes(item.path));
    await row.getByRole('button', { name: 'Show in Finder' }).waitFor();

    // Played from the view: the round button pauses, the row and the sidebar entry carry the note.
    await view.getByRole('button', { name: 'Play', exact: true }).first().click();
    await view.getByRole('button', { name: 'Pause', exact: true }).waitFor();
    await entry(title).getByRole('img', { name: 'Now playing' }).waitFor();
    await row.getByRole('img', { name: 'Now playing' }).waitFor();
    await k.invoke('player_toggle', { play: false });
    await view.getByRole('button', { name: 'Play', exact: true }).first().waitFor();
    await row.dblclick();
    await view.getByRole('button', { name: 'Pause', exact: true }).waitFor();
    await k.invoke('player_toggle', { play: false });
  });

  test('playing a batch from its menu in the sidebar', async () => {
    const { page } = k;
    await entry('All Here').click({ button: 'right' });
    const menu = page.getByRole('menu');
    const labels = (await menu.getByRole('menuitem').allInnerTexts()).map((x) => x.trim());
    assert.deepEqual(labels, ['Play', 'Show in Finder', 'Remove from history', 'Clear finished downloads']);
    await menu.getByRole('menuitem', { name: 'Play' }).click();
    const state = await eventually(async () => {
      const s = await k.invoke('player_state');
      return s.queue?.length === 10 ? s : null;
    }, 10000, 'the batch in the player');
    assert.deepEqual(
      state.queue.map((e) => e.id),
      Array.from({ length: 10 }, (_, i) => `fix1-t${i}`),
    );
    assert.equal(state.queue[0].path, join(k.music, 'All Here', '01 All Here Track 1.mp3'));
    // The menu of a cancelled batch offers to retry it.
    await entry('Stopped Early').getByRole('button', { name: 'More' }).click();
    const again = (await page.getByRole('menu').getByRole('menuitem').allInnerTexts()).map((x) => x.trim());
    assert.deepEqual(again, ['Play', 'Show in Finder', 'Retry failed', 'Remove from history', 'Clear finished downloads']);
    await page.keyboard.press('Escape');
  });

  test('removing the shown batch from the sidebar returns home', async () => {
    const { page } = k;
    await entry('Stopped Early').getByRole('button', { name: /^Stopped Early/ }).click();
    await heading(page, 'Stopped Early').waitFor();
    await entry('Stopped Early').click({ button: 'right' });
    await page.getByRole('menu').getByRole('menuitem', { name: 'Remove from history' }).click();
    await page.locator('.view-area .home').waitFor();
    await entry('Stopped Early').waitFor({ state: 'detached' });
    assert.equal((await k.invoke('queue_snapshot')).batches.some((b) => b.title === 'Stopped Early'), false);
  });

  test('after Clear finished removes the shown batch, the view is empty', async () => {
    const { page } = k;
    await entry('Mostly Stopped').getByRole('button', { name: /^Mostly Stopped/ }).click();
    await heading(page, 'Mostly Stopped').waitFor();
    await page.getByRole('region', { name: 'Mostly Stopped' }).getByRole('button', { name: 'More' }).click();
    await page.getByRole('menu').getByRole('menuitem', { name: 'Clear finished downloads' }).click();
    await heading(page, 'Mostly Stopped').waitFor({ state: 'detached' });
    await nav().getByText('Your downloads will show up here.').waitFor();
    assert.equal(await page.locator('.view-area .batch-view').count(), 1, 'still the batch view');
    // It says that the batch is gone, and nothing else.
    await page.locator('.view-area .batch-view').getByText('This download isn’t in your list any more.', { exact: true }).waitFor();
    assert.equal(await page.locator('.view-area .batch-view *').count(), 1);
    assert.deepEqual(k.problems, []);
  });
});
