// The page for a person with a keyboard or a screen reader, in Chromium through `kelvora serve`
// on the demo services: axe-core finds nothing on any screen in either theme, and every action
// works from the keyboard alone.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { axeViolations, describe as told } from './checks.mjs';
import { eventually, startDemo, startKelvora } from './harness.mjs';

const PLACEHOLDER = 'Paste a Spotify or Apple Music link, or search';
const heading = (page, name) => page.getByRole('heading', { level: 1, name, exact: true });

async function search(page, text) {
  const field = page.getByRole('textbox', { name: PLACEHOLDER });
  await field.fill(text);
  await field.press('Enter');
}

/** A finished batch of two songs whose files are on disk. */
function prepareQueue(data, music) {
  const folder = join(music, 'Harbour Files');
  mkdirSync(folder, { recursive: true });
  const batch = { id: 'files1', source: 'album:files', title: 'Harbour Files', cover: null, createdAt: Date.now() - 5000, done: true, folder };
  const items = [];
  const library = {};
  for (let i = 0; i < 2; i++) {
    const track = { id: `files1-t${i}`, title: `Harbour Files Track ${i + 1}`, artists: [{ name: 'Northern Lights' }], durationMs: 150000 };
    const path = join(folder, `0${i + 1} Northern Lights - ${track.title}.mp3`);
    writeFileSync(path, 'ID3');
    items.push({ key: `files1:${track.id}`, batchId: 'files1', track, index: i, format: 'mp3', state: 'done', progress: 100, attempts: 0, path });
    library[track.id] = path;
  }
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'queue.json'), JSON.stringify({ batches: [batch], items, library, folders: {} }));
}

/** The focused element: its role, accessible name (as far as the page can tell) and text. */
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    return {
      role: el.getAttribute('role') || el.tagName.toLowerCase(),
      name: el.getAttribute('aria-label') || el.textContent.trim(),
      inBatchView: !!el.closest('.batch-view'),
      inSidebar: !!el.closest('.sidebar'),
    };
  });

/** Presses Tab (or Shift+Tab) until the focus is on what `wanted` accepts; fails after `max`. */
async function tabTo(page, wanted, { back = false, max = 80 } = {}) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    const f = await focused(page);
    if (f && wanted(f)) return f;
  }
  throw new Error(`Tab never reached the element (now on ${JSON.stringify(await focused(page))})`);
}

let demo;
let k;
let work;
before(async () => {
  // Recordings trickle in, so a download stays under way while its screen is checked.
  demo = await startDemo({ rate: 20000 });
  work = mkdtempSync(join(tmpdir(), 'kelvora-access-'));
  prepareQueue(join(work, 'data'), join(work, 'Music'));
  k = await startKelvora(demo, { env: { KELVORA_DATA_DIR: join(work, 'data'), KELVORA_DOWNLOAD_DIR: join(work, 'Music') } });
  await k.invoke('settings_update', { change: { concurrency: 1 } });
});
after(async () => {
  await k?.stop();
  await demo?.stop();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('axe-core on every screen, dark and light', () => {
  const nav = () => k.page.getByRole('navigation', { name: 'Downloads' });
  const openBatch = async (title) => {
    await nav().getByRole('button', { name: new RegExp(`^${title}`) }).click();
    await heading(k.page, title).waitFor();
  };
  let weakTitle;
  let albumBatch;

  /** Each screen: how to bring it up, and what of it to wait for. */
  const screens = [
    ['home', async ({ page }) => page.locator('.view-area .home').waitFor()],
    ['album', async ({ page }) => (await search(page, demo.links.album), heading(page, 'Quiet Harbour').waitFor())],
    ['playlist', async ({ page }) => (await search(page, demo.links.playlist), heading(page, 'Evening Mix').waitFor())],
    [
      'artist',
      async ({ page }) => {
        await search(page, demo.links.artist);
        await heading(page, 'Northern Lights').waitFor();
        await page.getByRole('tab', { name: /^Albums/ }).waitFor();
      },
    ],
    ['search', async ({ page }) => (await search(page, 'Northern Lights'), page.getByRole('region', { name: 'Songs' }).waitFor())],
    ['podcast', async ({ page }) => (await search(page, demo.links.episode), heading(page, 'Harbour Talks').waitFor())],
    ['batch view, idle', async () => openBatch('Harbour Files')],
    [
      'batch view, downloading',
      async ({ page }) => {
        await search(page, demo.links.album);
        await heading(page, 'Quiet Harbour').waitFor();
        await page.getByRole('button', { name: 'Download all', exact: true }).click();
        albumBatch = await eventually(async () => (await k.invoke('queue_snapshot')).batches.find((b) => b.title === 'Quiet Harbour'), 20000, 'the batch');
        await openBatch('Quiet Harbour');
        await page.getByRole('region', { name: 'Quiet Harbour' }).getByRole('progressbar').first().waitFor({ timeout: 60000 });
      },
    ],
    [
      'batch view, candidate list open',
      async ({ page }) => {
        const song = await k.invoke('resolve', { text: demo.links.weak });
        weakTitle = song.tracks[0].title;
        await k.invoke('enqueue_tracks', { page: song, tracks: song.tracks, placements: null, force: false });
        await k.invoke('cancel_batch', { batchId: albumBatch.id });
        await openBatch(weakTitle);
        const row = page.getByRole('region', { name: weakTitle }).getByRole('row', { name: weakTitle });
        await row.getByRole('button', { name: 'Choose a source' }).click({ timeout: 60000 });
        await page.getByRole('group', { name: 'Choose a source' }).waitFor();
      },
    ],
    [
      'drawer open',
      async ({ page }) => {
        await page.keyboard.press('Escape');
        await page.keyboard.press('Control+Comma');
        await page.getByRole('dialog', { name: 'Settings' }).waitFor();
      },
      async ({ page }) => {
        await page.keyboard.press('Escape');
        await page.getByRole('dialog', { name: 'Settings' }).waitFor({ state: 'detached' });
      },
    ],
    [
      'menu open',
      async ({ page }) => {
        await page.getByRole('region', { name: weakTitle }).getByRole('button', { name: 'More', exact: true }).click();
        await page.getByRole('menu').waitFor();
      },
      async ({ page }) => {
        await page.keyboard.press('Escape');
        await page.getByRole('menu').waitFor({ state: 'detached' });
      },
    ],
    [
      'toast shown',
      async ({ page }) => {
        await search(page, demo.links.playlist);
        await heading(page, 'Evening Mix').waitFor();
        await page.getByRole('row', { name: /./ }).nth(1).getByRole('button', { name: 'Download 1' }).click();
        await page.getByRole('status').locator('.toast').first().waitFor();
      },
    ],
    [
      'player bar',
      async ({ page }) => {
        await search(page, demo.links.album);
        await heading(page, 'Quiet Harbour').waitFor();
        await page.locator('.actions').getByRole('button', { name: 'Play', exact: true }).click();
        await page.locator('.player-bar').waitFor();
      },
    ],
    [
      'now-playing view',
      async ({ page }) => {
        await page.locator('.player-bar').getByRole('button', { name: 'Lyrics' }).click();
        await page.getByRole('dialog', { name: 'Now playing' }).waitFor();
      },
      async ({ page }) => {
        await page.keyboard.press('Escape');
        await page.getByRole('dialog', { name: 'Now playing' }).waitFor({ state: 'detached' });
        await k.invoke('player_toggle', { play: false });
      },
    ],
  ];

  for (const [name, show, leave] of screens)
    test(name, async () => {
      const { page } = k;
      await show(k);
      for (const theme of ['dark', 'light']) {
        await k.invoke('settings_update', { change: { theme } });
        await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
        const found = await axeViolations(page);
        assert.deepEqual(found, [], `${name}, ${theme}:\n${told(found)}`);
      }
      await k.invoke('settings_update', { change: { theme: 'dark' } });
      if (leave) await leave(k);
    });
});

describe('the keyboard alone', () => {
  test('search words → tick two songs → Download → open the batch → open its menu → retry, without the mouse', async () => {
    const { page } = k;
    await page.reload();
    await page.evaluate(() => {
      window.__pointer = 0;
      for (const type of ['pointerdown', 'mousedown', 'pointermove']) window.addEventListener(type, () => window.__pointer++, true);
    });
    // The search field has the focus when the page opens.
    await page.getByRole('textbox', { name: PLACEHOLDER }).waitFor();
    assert.equal((await focused(page))?.role, 'input');
    await page.keyboard.type('Long Tide Track 1');
    await page.keyboard.press('Enter');
    const songs = page.getByRole('region', { name: 'Songs' });
    await songs.getByRole('row', { name: 'Long Tide Track 1', exact: true }).waitFor();
    // Into the songs: the table is one stop; Space ticks, the arrows move.
    const first = await tabTo(page, (f) => f.role === 'row');
    await page.keyboard.press('Space');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Space');
    const ticked = await songs.locator('[role=row][aria-selected=true]').evaluateAll((rows) => rows.map((r) => r.getAttribute('aria-label')));
    assert.equal(ticked.length, 2, JSON.stringify(ticked));
    assert.equal(ticked[0], first.name);
    await tabTo(page, (f) => f.name === 'Download 2', { back: true });
    await page.keyboard.press('Enter');
    await page.getByRole('status').getByText('Added 2 to downloads', { exact: true }).waitFor();
    // Open the batch from the sidebar.
    await tabTo(page, (f) => f.inSidebar && f.name.startsWith('Long Tide Track 1'), { back: true });
    await page.keyboard.press('Enter');
    const view = page.getByRole('region', { name: 'Long Tide Track 1' });
    await view.getByRole('heading', { level: 1 }).waitFor();
    // Nothing on the video site matches the choir: both fail, and the menu offers to retry.
    const batch = await eventually(async () => (await k.invoke('queue_snapshot')).batches.find((b) => b.title === 'Long Tide Track 1'), 20000, 'the batch');
    await eventually(async () => (await k.invoke('queue_snapshot')).batches.find((b) => b.id === batch.id)?.counts?.failed === 2, 90000, 'both to fail');
    // The page's own copy of the batch follows a moment later; its menu offers a retry from then.
    await view.getByText(/\b2 failed\b/).first().waitFor();
    await tabTo(page, (f) => f.inBatchView && f.name === 'More');
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu');
    await menu.waitFor();
    assert.equal((await focused(page))?.role, 'menuitem', 'the focus goes into the menu');
    let item = await focused(page);
    for (let i = 0; i < 6 && item?.name !== 'Retry failed'; i++) {
      await page.keyboard.press('ArrowDown');
      item = await focused(page);
    }
    assert.equal(item?.name, 'Retry failed');
    const retried = page.waitForRequest((r) => r.url().endsWith('/invoke/retry_failed'));
    await page.keyboard.press('Enter');
    assert.deepEqual(JSON.parse((await retried).postData()), { batchId: batch.id });
    await menu.waitFor({ state: 'detached' });
    const back = await focused(page);
    assert.ok(back?.inBatchView && back.name === 'More', `the focus returns to the menu's button (${JSON.stringify(back)})`);
    assert.equal(await page.evaluate(() => window.__pointer), 0, 'no pointer was used');
  });

  test('Shift+Space ticks a range; the menu key opens a row’s menu; Escape gives the focus back', async () => {
    const { page } = k;
    await search(page, demo.links.album);
    await heading(page, 'Quiet Harbour').waitFor();
    const row = (i) => page.getByRole('row', { name: `Quiet Harbour Track ${i}`, exact: true });
    // The rows may still be drawn again as the page's data arrives: focus until the focus holds.
    await eventually(async () => {
      await row(2).focus();
      return (await focused(page))?.name === 'Quiet Harbour Track 2';
    }, 10000, 'the focus on row 2');
    await page.keyboard.press('Space');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Shift+Space');
    for (let i = 1; i <= 8; i++) assert.equal(await row(i).getAttribute('aria-selected'), String(i >= 2 && i <= 5), `row ${i}`);
    await page.keyboard.press('Shift+F10');
    const menu = page.getByRole('menu');
    await menu.waitFor();
    assert.equal((await focused(page))?.name, 'Play');
    await page.keyboard.press('End');
    assert.equal((await focused(page))?.name, 'Download 1');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    assert.equal((await focused(page))?.name, 'Quiet Harbour Track 5', 'back on the row');
    // A row with the focus takes Space for itself: it is unticked, nothing plays.
    await page.keyboard.press('Space');
    assert.equal(await row(5).getAttribute('aria-selected'), 'false');
    // The focus ring is plain to see.
    const ring = await page.evaluate(() => {
      const cs = getComputedStyle(document.activeElement);
      return { style: cs.outlineStyle, width: parseFloat(cs.outlineWidth) };
    });
    assert.deepEqual(ring, { style: 'solid', width: 2 });
    await page.getByRole('button', { name: 'Clear', exact: true }).press('Enter');
  });

  test('the drawer takes the focus when it opens and gives it back when it closes', async () => {
    const { page } = k;
    const field = page.getByRole('textbox', { name: PLACEHOLDER });
    await field.focus();
    await page.keyboard.press('Control+Comma');
    const drawer = page.getByRole('dialog', { name: 'Settings' });
    await drawer.waitFor();
    assert.equal((await focused(page))?.name, 'Close');
    // Tab stays inside while it is open.
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await drawer.evaluate((d) => d.contains(document.activeElement)), `Tab ${i + 1} stays in the drawer`);
    }
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });
    assert.ok(await field.evaluate((el) => el === document.activeElement), 'back in the search field');
  });

  test('the candidate list from the keyboard', async () => {
    const { page } = k;
    const song = await k.invoke('resolve', { text: demo.links.weak });
    const title = song.tracks[0].title;
    if (!(await k.invoke('queue_snapshot')).batches.some((b) => b.title === title))
      await k.invoke('enqueue_tracks', { page: song, tracks: song.tracks, placements: null, force: false });
    await page.getByRole('navigation', { name: 'Downloads' }).getByRole('button', { name: new RegExp(`^${title}`) }).press('Enter');
    const view = page.getByRole('region', { name: title });
    const link = view.getByRole('button', { name: 'Choose a source' });
    await link.waitFor({ timeout: 60000 });
    await link.focus();
    await page.keyboard.press('Enter');
    const list = view.getByRole('group', { name: 'Choose a source' });
    await list.waitFor();
    const firstCandidate = list.getByRole('button').first();
    assert.ok(await firstCandidate.evaluate((b) => b === document.activeElement), 'the focus goes to the first candidate');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Escape');
    await list.waitFor({ state: 'detached' });
    await eventually(async () => (await focused(page))?.name === 'Choose a source', 5000, 'the focus back on the link');
    assert.deepEqual(k.problems, []);
  });
});
