// The views as the browser's history, in Chromium through `kelvora serve` on the demo services:
// the browser's Back and Forward move between views and never leave the page, a reload keeps
// the view, the mouse's back and forward buttons and Alt+Left/Alt+Right move too, and going
// back restores where the view was scrolled to.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startDemo, startKelvora } from './harness.mjs';

const PLACEHOLDER = 'Paste a Spotify or Apple Music link, or search';
const heading = (page, name) => page.getByRole('heading', { level: 1, name, exact: true });

async function search(page, text) {
  const field = page.getByRole('textbox', { name: PLACEHOLDER });
  await field.fill(text);
  await field.press('Enter');
}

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

describe('history like a browser', () => {
  const scrollTop = () => k.page.locator('.view-area').evaluate((el) => Math.round(el.scrollTop));

  test('Back and Forward of the browser, a reload, the mouse’s buttons and Alt+arrows; the scroll comes back', async () => {
    const { page } = k;
    const origin = new URL(k.address).origin;
    await search(page, demo.links.album);
    await heading(page, 'Quiet Harbour').waitFor();
    await search(page, demo.links.longalbum);
    await heading(page, 'Long Tide').waitFor();
    await page.locator('.view-area').evaluate((el) => el.scrollTo({ top: 3000 }));
    await page.getByRole('row', { name: 'Long Tide Track 55', exact: true }).waitFor();
    const left = await scrollTop();
    assert.ok(left > 2000, `scrolled to ${left}`);
    await search(page, demo.links.playlist);
    await heading(page, 'Evening Mix').waitFor();
    assert.equal(await scrollTop(), 0, 'a new view starts at its top');

    // The browser's own Back and Forward.
    await page.goBack();
    await heading(page, 'Long Tide').waitFor();
    assert.equal(await scrollTop(), left, 'Back restores the scroll position');
    await page.goBack();
    await heading(page, 'Quiet Harbour').waitFor();
    await page.goForward();
    await heading(page, 'Long Tide').waitFor();
    assert.equal(await scrollTop(), left);
    assert.ok(page.url().startsWith(origin), page.url());

    // A reload keeps the view, and the views around it.
    await page.reload();
    await heading(page, 'Long Tide').waitFor();
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await heading(page, 'Quiet Harbour').waitFor();
    await page.getByRole('button', { name: 'Forward', exact: true }).click();
    await heading(page, 'Long Tide').waitFor();

    // Alt+Left and Alt+Right.
    await page.keyboard.press('Alt+ArrowLeft');
    await heading(page, 'Quiet Harbour').waitFor();
    await page.keyboard.press('Alt+ArrowRight');
    await heading(page, 'Long Tide').waitFor();
    await page.keyboard.press('Alt+ArrowRight');
    await heading(page, 'Evening Mix').waitFor();

    // The mouse's back (button 3) and forward (button 4) buttons.
    const mouse = (button) =>
      page.locator('.view-area').evaluate((el, b) => el.dispatchEvent(new MouseEvent('mouseup', { button: b, bubbles: true, cancelable: true })), button);
    await mouse(3);
    await heading(page, 'Long Tide').waitFor();
    await mouse(3);
    await heading(page, 'Quiet Harbour').waitFor();
    await mouse(4);
    await heading(page, 'Long Tide').waitFor();

    // Back to the first view: home, still the page.
    await page.goBack();
    await heading(page, 'Quiet Harbour').waitFor();
    await page.goBack();
    await page.locator('.view-area .home').waitFor();
    assert.ok(page.url().startsWith(origin), page.url());
    assert.equal(await page.getByRole('button', { name: 'Back', exact: true }).isDisabled(), true);
    assert.deepEqual(k.problems, []);
  });

  test('a batch view comes back after a reload', async () => {
    const { page } = k;
    const song = await k.invoke('resolve', { text: demo.links.track });
    await k.invoke('enqueue_tracks', { page: song, tracks: song.tracks, placements: null, force: false });
    const title = song.tracks[0].title;
    await page.getByRole('navigation', { name: 'Downloads' }).getByRole('button', { name: new RegExp(`^${title}`) }).click();
    await heading(page, title).waitFor();
    await page.reload();
    await heading(page, title).waitFor();
    await page.goBack();
    await page.locator('.view-area .home').waitFor();
  });
});
