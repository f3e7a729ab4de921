// The page in a real browser through `kelvora serve` on the demo services: the main job
// (paste the demo album, download it, see the files) and the frame's edge cases.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { eventually, filesBelow, startDemo, startKelvora } from './harness.mjs';

const PLACEHOLDER = 'Paste a Spotify or Apple Music link, or search';

let demo;
before(async () => {
  demo = await startDemo();
});
after(async () => {
  await demo?.stop();
});

async function search(page, text) {
  const field = page.getByRole('textbox', { name: PLACEHOLDER });
  await field.fill(text);
  await field.press('Enter');
}

const heading = (page, name) => page.getByRole('heading', { level: 1, name, exact: true });

/** A reload with a fresh history of views (a plain reload keeps the views, as a browser does). */
async function freshStart(page) {
  await page.evaluate(() => sessionStorage.removeItem('kelvora-views'));
  await page.reload();
}
const toast = (page, text) => page.getByRole('status').getByText(text, { exact: true }).last();

describe('kelvora serve in Chromium', () => {
  let k;
  before(async () => {
    k = await startKelvora(demo);
  });
  after(async () => {
    await k?.stop();
  });

  test('pasting the demo album shows its tracks; download brings the files', async () => {
    const { page } = k;
    await search(page, demo.links.album);
    await heading(page, 'Quiet Harbour').waitFor();
    const rows = page.getByRole('table').getByRole('row');
    assert.equal(await rows.count(), 9, 'a heading row and eight tracks');
    await page.getByRole('button', { name: 'Download all' }).click();
    await toast(page, 'Added 8 to downloads').waitFor();
    // The batch shows up in the sidebar and finishes.
    const nav = page.getByRole('navigation', { name: 'Downloads' });
    await nav.getByRole('button', { name: /Quiet Harbour/ }).waitFor();
    await nav.getByText('8 songs', { exact: true }).waitFor({ timeout: 90000 });
    const files = filesBelow(k.music);
    assert.equal(files.length, 8, files.join('\n'));
    assert.ok(files.every((f) => f.endsWith('.mp3')));
    await page.screenshot({ path: process.env.KELVORA_SCREENSHOT || `${k.root}/../kelvora-album.png` });

    // Everything is here already: the notice offers to download again, which queues with force.
    await page.getByRole('button', { name: 'Download all' }).click();
    await toast(page, 'Already downloaded').waitFor();
    await page.getByRole('button', { name: 'Download again' }).click();
    await toast(page, 'Added 8 to downloads').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Download again' }).count(), 0, 'the action removes its toast');
    assert.deepEqual(k.problems, []);
  });

  test('covers come through the page’s own origin and show; a cover that fails shows its blank square', async () => {
    const { page } = k;
    await search(page, demo.links.album);
    await heading(page, 'Quiet Harbour').waitFor();
    const covers = () =>
      page.evaluate(() =>
        [...document.images].filter((i) => i.src.startsWith(location.origin + '/cover?url=')).map((i) => ({ done: i.complete, width: i.naturalWidth })),
      );
    await eventually(async () => {
      const list = await covers();
      return list.length > 1 && list.every((c) => c.done && c.width > 0);
    }, 30000, 'the album’s covers, loaded');
    const elsewhere = await page.evaluate(() => [...document.images].map((i) => i.src).filter((s) => !s.startsWith(location.origin) && !s.startsWith('data:')));
    assert.deepEqual(elsewhere, [], 'no image comes from another origin');
    // The host cannot have the cover: the square stays, blank.
    const isCover = (url) => url.pathname === '/cover';
    await page.route(isCover, (route) => route.fulfill({ status: 404, body: 'No cover' }));
    await page.reload();
    await search(page, demo.links.album);
    await heading(page, 'Quiet Harbour').waitFor();
    const blank = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('img.cover')].map((i) => ({
          blank: i.src.startsWith('data:image/gif'),
          visible: getComputedStyle(i).visibility === 'visible',
          width: i.getBoundingClientRect().width,
        })),
      );
    await eventually(async () => {
      const list = await blank();
      return list.length > 1 && list.every((c) => c.blank && c.visible && c.width > 0);
    }, 30000, 'blank squares');
    await page.unroute(isCover);
    assert.deepEqual(k.problems, []);
  });

  test('the batch view lists the items with their state words', async () => {
    const { page } = k;
    const nav = page.getByRole('navigation', { name: 'Downloads' });
    await nav.getByRole('button', { name: /Quiet Harbour/ }).click();
    const view = page.getByRole('region', { name: 'Quiet Harbour' });
    const rows = view.getByRole('table', { name: 'Tracks' }).getByRole('row');
    await eventually(async () => (await rows.count()) === 9, 30000, 'a heading row and eight items');
    await view.getByRole('row').getByText('Done', { exact: true }).first().waitFor({ timeout: 90000 });
  });

  test('a search that answers after another view was opened leaves that view', async () => {
    const { page } = k;
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    let asked;
    const seen = new Promise((resolve) => (asked = resolve));
    const isResolve = (url) => url.pathname === '/invoke/resolve';
    await page.route(isResolve, async (route) => {
      asked();
      await gate;
      await route.continue();
    });
    await search(page, demo.links.playlist);
    await seen;
    // While the playlist resolves, the person opens a batch from the sidebar.
    await page.getByRole('navigation', { name: 'Downloads' }).getByRole('button', { name: /Quiet Harbour/ }).click();
    const view = page.getByRole('region', { name: 'Quiet Harbour' });
    await view.getByRole('row').getByText('Done', { exact: true }).first().waitFor();
    const answered = page.waitForResponse((r) => isResolve(new URL(r.url())));
    release();
    await answered;
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
    await page.unroute(isResolve);
    // Its items may still be downloading again; the view only has to be the batch's still.
    assert.ok((await view.getByRole('row').getByText('Done', { exact: true }).count()) >= 1, 'the batch view stays');
    assert.equal(await page.getByRole('heading', { level: 1 }).first().textContent(), 'Quiet Harbour');
  });

  test('two quick searches: only the later one opens', async () => {
    const { page } = k;
    await freshStart(page);
    await page.getByRole('textbox', { name: PLACEHOLDER }).waitFor();
    // Both start before either answers.
    await page.evaluate(
      ([a, b]) => {
        const field = document.querySelector('input[type=text]');
        const form = field.closest('form');
        for (const text of [a, b]) {
          field.value = text;
          field.dispatchEvent(new Event('input', { bubbles: true }));
          form.requestSubmit();
        }
      },
      [demo.links.artist, demo.links.playlist],
    );
    await heading(page, 'Evening Mix').waitFor();
    await page.getByRole('progressbar', { name: 'Busy' }).waitFor({ state: 'detached' });
    assert.equal(await heading(page, 'Northern Lights').count(), 0);
    // The history holds home and the playlist only.
    await page.getByRole('button', { name: 'Back' }).click();
    await heading(page, 'Evening Mix').waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('button', { name: 'Back' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Forward' }).isDisabled(), false);
  });

  test('the same link twice leaves one history entry', async () => {
    const { page } = k;
    await freshStart(page);
    await search(page, demo.links.album);
    await heading(page, 'Quiet Harbour').waitFor();
    await search(page, demo.links.album);
    await page.getByRole('progressbar', { name: 'Busy' }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Back' }).click();
    await heading(page, 'Quiet Harbour').waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('button', { name: 'Back' }).isDisabled(), true, 'back at home');
  });

  test('going back twice and opening a page drops the forward entries', async () => {
    const { page } = k;
    await freshStart(page);
    await search(page, demo.links.album);
    await heading(page, 'Quiet Harbour').waitFor();
    await search(page, demo.links.playlist);
    await heading(page, 'Evening Mix').waitFor();
    await search(page, demo.links.artist);
    await heading(page, 'Northern Lights').waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('button', { name: 'Back' }).click();
    await heading(page, 'Quiet Harbour').waitFor();
    await search(page, demo.links.track);
    await page.getByRole('progressbar', { name: 'Busy' }).waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('button', { name: 'Forward' }).isDisabled(), true, 'nothing ahead');
    await page.getByRole('button', { name: 'Back' }).click();
    await heading(page, 'Quiet Harbour').waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    assert.equal(await page.getByRole('button', { name: 'Back' }).isDisabled(), true, 'home is next');
  });

  test('one song of a search is its own batch; two go under the search', async () => {
    const { page } = k;
    await search(page, 'Northern Lights');
    const region = page.getByRole('region', { name: 'Northern Lights' });
    const rows = region.locator('.track-body [role=row]');
    await rows.first().waitFor();
    assert.ok((await rows.count()) >= 2, 'the demo search finds two songs or more');
    // A song that is not downloaded yet has its own download button (the album's songs came
    // down in the first test and show their folder button once the library has been read).
    await region.getByRole('button', { name: 'Show in Finder' }).first().waitFor();
    const fresh = rows.filter({ has: page.getByRole('button', { name: 'Download 1' }) });
    // (the demo lists one song twice, on an album and on a compilation: the row itself is clicked)
    const first = await fresh.nth(0).getAttribute('aria-label');
    const second = await rows.nth(1).getAttribute('aria-label');
    await fresh.nth(0).getByRole('button', { name: 'Download 1' }).click();
    await page.getByRole('status').locator('.toast').last().waitFor();
    await rows.nth(0).click();
    await rows.nth(1).click();
    await page.getByRole('button', { name: 'Download 2' }).click();
    const batches = await eventually(async () => {
      const snap = await k.invoke('queue_snapshot');
      const single = snap.batches.find((b) => b.title === first);
      const both = snap.batches.find((b) => b.title === 'Northern Lights');
      return single && both ? { single, both } : null;
    }, 20000, 'both batches');
    assert.match(batches.single.source, /^track:/);
    assert.match(batches.both.source, /^search:/i);
    assert.notEqual(first, second);
  });

  test('an unsupported link shows its error under the search', async () => {
    const { page } = k;
    await page.reload();
    await search(page, 'https://example.com/not-music');
    await page.getByRole('alert').getByText('That link isn’t supported', { exact: true }).waitFor();
    // Typing clears the error.
    await page.getByRole('textbox', { name: PLACEHOLDER }).press('x');
    await page.getByRole('alert').waitFor({ state: 'detached' });
  });

  test('Space types a space in the search field and plays or pauses elsewhere', async () => {
    const { page } = k;
    const file = filesBelow(k.music)[0];
    await k.invoke('player_play', { entries: [{ id: 'demo-1', title: 'Quiet Harbour Track 1', artists: 'Northern Lights', path: file }], index: 0 });
    const playing = async () => (await k.invoke('player_state')).playing;
    await eventually(playing, 20000, 'the song to play');
    const field = page.getByRole('textbox', { name: PLACEHOLDER });
    await field.fill('');
    await field.press('a');
    await field.press('Space');
    await field.press('b');
    assert.equal(await field.inputValue(), 'a b');
    assert.equal(await playing(), true, 'Space in the field only types');
    // Elsewhere Space pauses, and again plays.
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Space');
    await eventually(async () => !(await playing()), 10000, 'the pause');
    await page.keyboard.press('Space');
    await eventually(playing, 10000, 'playing again');
    assert.equal(await field.inputValue(), 'a b');
    await k.invoke('player_toggle', { play: false });
  });

  test('a context menu near the bottom-right corner opens up and to the left', async () => {
    const { page } = k;
    await search(page, demo.links.album);
    await heading(page, 'Quiet Harbour').waitFor();
    const size = await page.evaluate(() => ({ w: window.innerWidth, h: window.innerHeight }));
    const x = size.w - 3;
    const y = size.h - 3;
    // A right click whose pointer is 3 px from the corner (no row reaches there).
    await page.evaluate(
      ([cx, cy]) =>
        document
          .querySelectorAll('.track-body [role=row]')[0]
          .dispatchEvent(new MouseEvent('contextmenu', { clientX: cx, clientY: cy, bubbles: true, cancelable: true, button: 2 })),
      [x, y],
    );
    const menu = page.getByRole('menu');
    await menu.getByRole('menuitem', { name: 'Download' }).waitFor();
    await page.waitForFunction(() => document.querySelector('[role=menu]')?.style.visibility === '');
    const box = await menu.boundingBox();
    assert.ok(box.x + box.width <= size.w - 8 + 0.5, `right edge ${box.x + box.width}`);
    assert.ok(box.y + box.height <= y + 0.5, 'it opens upward from the pointer');
    assert.ok(box.y + box.height <= size.h - 8, `bottom edge ${box.y + box.height}`);
    assert.ok(Math.abs(box.x - (size.w - box.width - 8)) <= 0.5);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    // A real right click in the middle opens at the pointer.
    const row = await page.getByRole('row', { name: /./ }).nth(2).boundingBox();
    await page.mouse.click(row.x + 200, row.y + row.height / 2, { button: 'right' });
    await page.waitForFunction(() => document.querySelector('[role=menu]')?.style.visibility === '');
    const placed = await menu.boundingBox();
    assert.ok(Math.abs(placed.x - (row.x + 200)) <= 0.5 && Math.abs(placed.y - (row.y + row.height / 2)) <= 0.5);
    // Choosing an item closes the menu first, then runs it.
    await menu.getByRole('menuitem', { name: 'Download' }).click();
    await menu.waitFor({ state: 'detached' });
    await page.getByRole('status').locator('.toast').last().waitFor();
  });

  test('Ctrl+B, Ctrl+comma and Escape; the theme', async () => {
    const { page } = k;
    const nav = page.getByRole('navigation', { name: 'Downloads' });
    await nav.waitFor();
    await page.keyboard.press('Control+b');
    await nav.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Settings (Ctrl+,)' }).waitFor();
    await page.keyboard.press('Control+Comma');
    const drawer = page.getByRole('dialog', { name: 'Settings' });
    await drawer.waitFor();
    await drawer.getByRole('combobox', { name: 'Theme' }).selectOption('light');
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+b');
    await nav.waitFor();
    // The next start opens light before the first frame, and the setting survived.
    await page.reload();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
    assert.equal((await k.invoke('settings_get')).theme, 'light');
  });
});

describe('settings drawer', () => {
  let k;
  before(async () => {
    k = await startKelvora(demo);
  });
  after(async () => {
    await k?.stop();
  });

  /** settings.json as it stands; none before the first change. */
  const storedText = () => {
    try {
      return readFileSync(join(k.data, 'settings.json'), 'utf8');
    } catch {
      return null;
    }
  };
  const stored = () => JSON.parse(storedText() ?? '{}');
  /** Waits until settings.json holds `value` under `key`. */
  const storedBecomes = (key, value) =>
    eventually(() => {
      try {
        return JSON.stringify(stored()[key]) === JSON.stringify(value);
      } catch {
        return false;
      }
    }, 10000, `${key} = ${JSON.stringify(value)} in settings.json`);

  test('opened by the button and Ctrl+comma; closed by the close button, Escape and the backdrop', async () => {
    const { page } = k;
    const drawer = page.getByRole('dialog', { name: 'Settings' });
    await page.getByRole('navigation', { name: 'Downloads' }).getByRole('button', { name: 'Settings (Ctrl+,)' }).click();
    await drawer.waitFor();
    await drawer.getByRole('button', { name: 'Close' }).click();
    await drawer.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+Comma');
    await drawer.waitFor();
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+Comma');
    await drawer.waitFor();
    await page.locator('.backdrop').click({ position: { x: 40, y: 200 } });
    await drawer.waitFor({ state: 'detached' });
  });

  test('every setting changes from the drawer and lands in settings.json', async () => {
    const { page } = k;
    const picks = [];
    const opened = [];
    let answer = null;
    await page.route('**/invoke/shell_pick_folder', async (route) => {
      picks.push(route.request().postDataJSON());
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) });
    });
    await page.route('**/invoke/shell_open', async (route) => {
      opened.push(route.request().postDataJSON());
      await route.fulfill({ contentType: 'application/json', body: 'null' });
    });
    await page.keyboard.press('Control+Comma');
    const drawer = page.getByRole('dialog', { name: 'Settings' });
    await drawer.waitFor();

    // The footer: the version and the engine line.
    await drawer.getByText('Kelvora 0.2.1', { exact: false }).waitFor();
    const engine = await k.invoke('engine_state');
    await drawer.getByText(`yt-dlp ${engine.version}`, { exact: false }).waitFor();
    // Beside it the script runtime the engine gets: the one fetched from the demo release host
    // (or a supported one on this machine's PATH).
    await eventually(async () => (await k.invoke('engine_state')).runtime, 20000, 'the script runtime');
    const { runtime } = await k.invoke('engine_state');
    const label = { 'quickjs-ng': 'QuickJS-ng', quickjs: 'QuickJS', deno: 'Deno', node: 'Node.js', bun: 'Bun' }[runtime.kind];
    await drawer.getByText(`yt-dlp ${engine.version} · ${label} ${runtime.version}`, { exact: false }).waitFor();
    await drawer.getByRole('button', { name: 'Update engine' }).waitFor();

    // Save to: the last two components, the whole path as tooltip; opening the folder.
    const folderName = `${basename(k.root)}/Music`;
    const folder = drawer.getByRole('button', { name: folderName, exact: true });
    assert.equal(await folder.getAttribute('title'), k.music);
    await folder.click();
    await eventually(() => opened.length === 1, 10000, 'the folder to be opened');
    assert.deepEqual(opened[0], { path: k.music });

    // Cancelling the picker changes nothing.
    const before = storedText();
    const cancelled = page.waitForResponse('**/invoke/shell_pick_folder');
    await drawer.getByRole('button', { name: 'Change' }).click();
    await cancelled;
    assert.deepEqual(picks[0], { start: k.music });
    await page.keyboard.press('Control+Comma');
    await drawer.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+Comma');
    await folder.waitFor();
    assert.equal(storedText(), before);
    assert.equal((await k.invoke('settings_get')).downloadDir, k.music);

    // A chosen folder is stored.
    answer = join(k.root, 'Elsewhere', 'Songs');
    await drawer.getByRole('button', { name: 'Change' }).click();
    await drawer.getByRole('button', { name: 'Elsewhere/Songs', exact: true }).waitFor();
    await storedBecomes('downloadDir', answer);

    await drawer.getByRole('combobox', { name: 'Format' }).selectOption('wav');
    await drawer.locator('.format-select .face').getByText('WAV · 16-bit', { exact: true }).waitFor();
    await storedBecomes('format', 'wav');

    const concurrency = drawer.getByRole('combobox', { name: 'Downloads at once' });
    assert.deepEqual(await concurrency.locator('option').allTextContents(), ['1', '2', '3', '4', '5', '6', '7', '8']);
    await concurrency.selectOption('7');
    await storedBecomes('concurrency', 7);

    const lyrics = drawer.getByRole('switch', { name: 'Synced lyrics (.lrc)' });
    const wasOn = await lyrics.isChecked();
    await lyrics.click();
    await storedBecomes('lyrics', !wasOn);

    const playlistFile = drawer.getByRole('switch', { name: 'Playlist file (.m3u8) for albums and playlists' });
    assert.equal(await playlistFile.isChecked(), false);
    await playlistFile.click();
    await storedBecomes('playlistFile', true);

    const replayGain = drawer.getByRole('switch', { name: 'Loudness tags (ReplayGain) for MP3, FLAC and M4A' });
    assert.equal(await replayGain.isChecked(), false);
    await replayGain.click();
    await storedBecomes('replayGain', true);

    await drawer.getByRole('combobox', { name: 'Theme' }).selectOption('system');
    await storedBecomes('theme', 'system');

    // The browser whose cookies the engine signs in with: none, or one the engine knows.
    const cookies = drawer.getByRole('combobox', { name: 'Cookies from browser' });
    assert.equal(await cookies.inputValue(), '');
    assert.deepEqual(await cookies.locator('option').allTextContents(), [
      'None',
      'Firefox',
      'Chromium',
      'Chrome',
      'Brave',
      'Edge',
      'Opera',
      'Vivaldi',
    ]);
    await cookies.selectOption('brave');
    await storedBecomes('cookiesFromBrowser', 'brave');
    await cookies.selectOption('');
    await storedBecomes('cookiesFromBrowser', null);

    // The proxy is stored when Enter is pressed; an address the core refuses is not, its
    // notice shows and the field goes back to the stored address.
    const proxy = drawer.getByRole('textbox', { name: 'Proxy' });
    await proxy.fill('socks5://127.0.0.1:1080');
    await proxy.press('Enter');
    await storedBecomes('proxy', 'socks5://127.0.0.1:1080');
    await proxy.fill('--exec=true');
    await proxy.press('Enter');
    await page.getByText('The proxy must be empty or an address like', { exact: false }).first().waitFor();
    await eventually(async () => (await proxy.inputValue()) === 'socks5://127.0.0.1:1080', 10000, 'the field to go back');
    assert.equal(stored().proxy, 'socks5://127.0.0.1:1080');
    await proxy.fill('');
    await proxy.press('Enter');
    await storedBecomes('proxy', null);
    assert.deepEqual(k.problems, []);
  });

  test('FLAC chosen beside a page’s download buttons shows in the drawer', async () => {
    const { page } = k;
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Settings' }).waitFor({ state: 'detached' });
    await search(page, demo.links.album);
    await heading(page, 'Quiet Harbour').waitFor();
    const compact = page.locator('.actions .format-select');
    const select = compact.getByRole('combobox', { name: 'Format' });
    assert.deepEqual(await select.locator('option').allTextContents(), [
      'MP3 · 320 kbps',
      'M4A · AAC as streamed, not re-encoded',
      'FLAC · 16-bit',
      'WAV · 16-bit',
    ]);
    await select.selectOption('flac');
    await compact.locator('.face').getByText('FLAC', { exact: true }).waitFor();
    await storedBecomes('format', 'flac');
    await page.keyboard.press('Control+Comma');
    const drawer = page.getByRole('dialog', { name: 'Settings' });
    await drawer.locator('.format-select .face').getByText('FLAC · 16-bit', { exact: true }).waitFor();
    assert.equal(await drawer.getByRole('combobox', { name: 'Format' }).inputValue(), 'flac');
    await page.screenshot({ path: process.env.KELVORA_SETTINGS_SCREENSHOT || `${k.root}/../kelvora-settings.png` });
    // Without the desktop window the set-up screen never shows.
    assert.equal(await page.getByRole('dialog', { name: 'Getting Kelvora ready' }).count(), 0);
  });

  test('a script runtime that could not be installed is said in the sidebar and the footer', async () => {
    const { page } = k;
    const real = await k.invoke('engine_state');
    const missing = { ...real, runtime: null, runtimeError: 'No checksum for qjs-linux-x86_64 in QuickJS-ng v0.10.1' };
    const answer = (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(missing) });
    await page.route('**/invoke/engine_state', answer);
    await page.route('**/invoke/engine_ensure', answer);
    await page.reload();
    await page
      .getByText(
        'YouTube downloads may fail: Kelvora couldn’t fetch its script runtime (No checksum for qjs-linux-x86_64 in QuickJS-ng v0.10.1).',
        { exact: true },
      )
      .waitFor();
    await page.keyboard.press('Control+Comma');
    const drawer = page.getByRole('dialog', { name: 'Settings' });
    await drawer.getByText(`yt-dlp ${real.version} · no script runtime`, { exact: false }).waitFor();
    await page.screenshot({ path: process.env.KELVORA_NO_RUNTIME_SCREENSHOT || `${k.root}/../kelvora-no-runtime.png` });
    await page.unroute('**/invoke/engine_state');
    await page.unroute('**/invoke/engine_ensure');
    await page.reload();
    assert.deepEqual(k.problems, []);
  });
});

describe('notices', () => {
  let k;
  before(async () => {
    k = await startKelvora(demo);
  });
  after(async () => {
    await k?.stop();
  });

  test('a fourth notice pushes out the oldest of three', async () => {
    const { page } = k;
    await search(page, demo.links.playlist);
    await heading(page, 'Evening Mix').waitFor();
    const rows = page.locator('.track-body [role=row]');
    assert.equal(await rows.count(), 5);
    const texts = [];
    // Each notice differs so that the oldest can be told apart.
    await rows.nth(0).click();
    await page.locator('.track-tools').getByRole('button', { name: 'Download 1' }).click();
    texts.push('Added 1 to downloads');
    await toast(page, texts[0]).waitFor();
    await rows.nth(1).click();
    await rows.nth(2).click();
    await page.getByRole('button', { name: 'Download 2' }).click();
    texts.push('Added 2 to downloads');
    await toast(page, texts[1]).waitFor();
    await page.getByRole('button', { name: 'Download all' }).click();
    // The three ticked ones are queued or here already; the other two are new.
    await page.getByRole('status').getByText(/^(Added 2 to downloads|Already downloaded)$/).nth(0).waitFor();
    await page.getByRole('status').locator('.toast').nth(2).waitFor();
    // A fourth notice (the rows' own download buttons give way to folder buttons as the songs
    // arrive, so the main button asks again).
    await page.locator('.track-tools').getByRole('button', { name: 'Download all' }).click();
    await eventually(async () => !(await toast(page, texts[0]).count()), 10000, 'the oldest toast to go');
    assert.equal(await page.getByRole('status').locator('.toast').count(), 3);
  });
});

describe('kelvora serve --open', () => {
  test('the browser gets a one-time code, which the page trades for the token once', async () => {
    const bin = mkdtempSync(join(tmpdir(), 'kelvora-opener-'));
    const opened = join(bin, 'opened.txt');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > ${opened}.part && mv ${opened}.part ${opened}\n`);
    chmodSync(join(bin, 'xdg-open'), 0o755);
    const k = await startKelvora(demo, { serveArgs: ['--open'], env: { PATH: `${bin}:${process.env.PATH}` } });
    try {
      await eventually(async () => existsSync(opened), 20000, 'the browser to be opened');
      const address = readFileSync(opened, 'utf8');
      assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/#code=[0-9a-f]+$/);
      assert.ok(!address.includes(new URL(k.address).hash.slice('#token='.length)), 'no token on the command line');
      // A tab of its own (its own session storage) opens the code's address and works.
      const tab = await k.context.newPage();
      await tab.goto(address);
      await search(tab, demo.links.album);
      await heading(tab, 'Quiet Harbour').waitFor();
      assert.equal(new URL(tab.url()).hash, '', 'the code leaves the address bar');
      await tab.reload();
      await search(tab, demo.links.album);
      await heading(tab, 'Quiet Harbour').waitFor();
      // The same address again: the code was used.
      const late = await k.context.newPage();
      await late.goto(address);
      await toast(late, 'This address works only once. Open the address that “kelvora serve” printed.').waitFor();
      assert.deepEqual(k.problems, []);
    } finally {
      await k.stop();
      rmSync(bin, { recursive: true, force: true });
    }
  });
});

describe('KELVORA_OPEN', () => {
  test('a link given at start opens as if typed', async () => {
    const k = await startKelvora(demo, { open: demo.links.album });
    try {
      await heading(k.page, 'Quiet Harbour').waitFor();
      assert.equal(await k.page.getByRole('textbox', { name: PLACEHOLDER }).inputValue(), demo.links.album);
      assert.deepEqual(k.problems, []);
    } finally {
      await k.stop();
    }
  });
});
