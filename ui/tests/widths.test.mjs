// Every width from 640 px up, in Chromium through `kelvora serve` on the demo services: at 640,
// 900 and 1280 px nothing runs past the window's edge, no text is drawn over other text, track
// titles keep about 180 px, and below 900 px the sidebar opens over the views.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { overlappingText, sidewaysOverflow } from './checks.mjs';
import { startDemo, startKelvora } from './harness.mjs';

const PLACEHOLDER = 'Paste a Spotify or Apple Music link, or search';
const heading = (page, name) => page.getByRole('heading', { level: 1, name, exact: true });
const MIN_TITLE = 175; // "about 180 px"
// Screenshots of every screen at every width, to look at.
const shots = process.env.KELVORA_WIDTHS_SCREENSHOTS || tmpdir();

async function search(page, text) {
  const field = page.getByRole('textbox', { name: PLACEHOLDER });
  await field.fill(text);
  await field.press('Enter');
}

/** A finished batch with a long title, its files on disk. */
function prepareQueue(data, music) {
  const title = 'Harbour Files: Recorded Live at the Old Lighthouse, Second Night';
  const folder = join(music, 'Harbour Files');
  mkdirSync(folder, { recursive: true });
  const batch = { id: 'files1', source: 'playlist:files', title, cover: null, createdAt: Date.now() - 5000, done: true, folder };
  const items = [];
  const library = {};
  for (let i = 0; i < 12; i++) {
    const state = i % 4 === 3 ? 'failed' : 'done';
    const track = { id: `files1-t${i}`, title: `A Song With Quite a Long Title, Number ${i + 1}`, artists: [{ name: 'Northern Lights' }, { name: 'The Harbour Choir' }], durationMs: 150000 + i * 1000 };
    const item = { key: `files1:${track.id}`, batchId: 'files1', track, index: i, format: 'mp3', state, progress: 100, attempts: 1 };
    if (state === 'done') {
      item.path = join(folder, `${String(i + 1).padStart(2, '0')} ${track.title}.mp3`);
      writeFileSync(item.path, 'ID3');
      library[track.id] = item.path;
    } else item.error = 'No matching recording was found.';
    items.push(item);
  }
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'queue.json'), JSON.stringify({ batches: [batch], items, library, folders: {} }));
  return title;
}

let demo;
let k;
let work;
let batchTitle;
before(async () => {
  demo = await startDemo();
  work = mkdtempSync(join(tmpdir(), 'kelvora-widths-'));
  batchTitle = prepareQueue(join(work, 'data'), join(work, 'Music'));
  k = await startKelvora(demo, { env: { KELVORA_DATA_DIR: join(work, 'data'), KELVORA_DOWNLOAD_DIR: join(work, 'Music') } });
});
after(async () => {
  await k?.stop();
  await demo?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

/** The narrowest title cell among the drawn rows. */
const narrowestTitle = (page, cell) =>
  page.evaluate((cell) => Math.min(...[...document.querySelectorAll(cell)].map((el) => el.getBoundingClientRect().width)), cell);

async function openBatch(page, narrow) {
  const nav = page.getByRole('navigation', { name: 'Downloads' });
  if (narrow) await page.getByRole('button', { name: /^Show sidebar/ }).click();
  await nav.getByRole('button', { name: /^Harbour Files/ }).click();
  await heading(page, batchTitle).waitFor();
}

for (const [width, height] of [
  [640, 700],
  [900, 600],
  [1280, 800],
]) {
  describe(`${width} × ${height}`, () => {
    const narrow = width < 900;
    before(async () => {
      await k.page.setViewportSize({ width, height });
    });

    const screens = [
      [
        'home',
        async (page) => {
          // A fresh start: the history of views is left behind.
          await page.evaluate(() => sessionStorage.removeItem('kelvora-views'));
          await page.reload();
          await page.locator('.view-area .home').waitFor();
        },
        'body',
      ],
      ['album', async (page) => (await search(page, demo.links.album), heading(page, 'Quiet Harbour').waitFor()), 'body', '.track-body .c-title'],
      ['playlist', async (page) => (await search(page, demo.links.playlist), heading(page, 'Evening Mix').waitFor()), 'body', '.track-body .c-title'],
      [
        'artist',
        async (page) => {
          await search(page, demo.links.choir);
          await heading(page, 'Tidal Choir').waitFor();
          await page.getByRole('button', { name: 'See All', exact: true }).click();
          await page.getByRole('tab', { name: /^Albums/ }).waitFor();
        },
        'body',
        '.track-body .c-title',
      ],
      ['search', async (page) => (await search(page, 'Northern Lights'), page.getByRole('region', { name: 'Songs' }).waitFor()), 'body', '.track-body .c-title'],
      ['batch view', async (page) => openBatch(page, narrow), 'body', '.item-body .item-main'],
      [
        'drawer',
        async (page) => {
          await page.keyboard.press('Control+Comma');
          await page.getByRole('dialog', { name: 'Settings' }).waitFor();
        },
        '.drawer',
      ],
      [
        'now-playing view',
        async (page) => {
          await page.keyboard.press('Escape');
          await search(page, demo.links.album);
          await heading(page, 'Quiet Harbour').waitFor();
          await page.locator('.actions').getByRole('button', { name: 'Play', exact: true }).click();
          await page.locator('.player-bar').getByRole('button', { name: 'Lyrics' }).click();
          await page.getByRole('dialog', { name: 'Now playing' }).waitFor();
        },
        '.now-playing',
      ],
      [
        'player bar',
        async (page) => {
          await page.keyboard.press('Escape');
          await page.getByRole('dialog', { name: 'Now playing' }).waitFor({ state: 'detached' });
          await k.invoke('player_toggle', { play: false });
        },
        'body',
        '.track-body .c-title',
      ],
    ];

    for (const [name, show, root, titles] of screens)
      test(name, async () => {
        const { page } = k;
        await show(page);
        await page.mouse.move(0, 0);
        assert.deepEqual(await sidewaysOverflow(page), [], `${name} at ${width} px: past the edge`);
        assert.deepEqual(await overlappingText(page, root), [], `${name} at ${width} px: text over text`);
        if (titles) {
          const least = await narrowestTitle(page, titles);
          assert.ok(least >= MIN_TITLE, `${name} at ${width} px: a title has ${least} px`);
        }
        await page.screenshot({ path: join(shots, `kelvora-${width}-${name.replace(/\W+/g, '-')}.png`) });
      });

    test('the sidebar: beside the views from 900 px, over them below', async () => {
      const { page } = k;
      const nav = page.getByRole('navigation', { name: 'Downloads' });
      const main = await page.locator('.view-area').boundingBox();
      if (!narrow) {
        assert.ok(await nav.isVisible());
        const side = await nav.boundingBox();
        assert.ok(side.x + side.width <= main.x + 0.5, 'beside the views');
        return;
      }
      assert.equal(await nav.count(), 0, 'not taking room');
      assert.equal(main.x, 0);
      await page.getByRole('button', { name: /^Show sidebar/ }).click();
      await nav.waitFor();
      const side = await nav.boundingBox();
      assert.ok(side.x < main.x + main.width && side.x + side.width > main.x, 'over the views');
      assert.ok(side.width <= width * 0.85 + 0.5);
      assert.deepEqual(await overlappingText(page, '.sidebar-over'), []);
      await page.screenshot({ path: join(shots, `kelvora-${width}-sidebar.png`) });
      // Escape closes it; so does choosing a batch.
      await page.keyboard.press('Escape');
      await nav.waitFor({ state: 'detached' });
      await openBatch(page, true);
      await nav.waitFor({ state: 'detached' });
    });
  });
}
