// The player bar and the now-playing view in a real browser through `kelvora serve` on the demo
// services (the server plays into a fake audio sink whose clock runs as in real playback).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { eventually, filesBelow, startDemo, startKelvora } from './harness.mjs';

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

describe('the player in Chromium', () => {
  test('playing the demo album from its page: the bar, the row mark and synced lyrics', async () => {
    const { page } = k;
    const field = page.getByRole('textbox', { name: PLACEHOLDER });
    await field.fill(demo.links.album);
    await field.press('Enter');
    await page.getByRole('heading', { level: 1, name: 'Quiet Harbour', exact: true }).waitFor();
    const firstRow = page.getByRole('table').getByRole('row').nth(1);
    const title = await firstRow.getAttribute('aria-label');
    assert.ok(title);

    // The header's play button plays the whole list from the first track.
    await page.locator('.actions').getByRole('button', { name: 'Play', exact: true }).click();
    const bar = page.locator('footer.player-bar');
    await bar.locator('.player-title').getByText(title, { exact: true }).waitFor({ timeout: 30000 });
    const state = await k.invoke('player_state');
    assert.equal(state.count, 8, 'the whole album is the play list');
    assert.equal(state.index, 0);
    assert.equal(state.queue[0].artists, 'Northern Lights');
    assert.equal(state.queue[0].track.id, state.queue[0].id);
    assert.equal(await firstRow.getAttribute('aria-current'), 'true', 'the first row is marked current');

    // The elapsed time advances while the song plays; the button then reads Pause.
    const elapsed = bar.locator('.elapsed');
    await eventually(async () => (await elapsed.textContent()) !== '0:00', 30000, 'the time to advance');
    await bar.getByRole('button', { name: 'Pause' }).click();
    await eventually(async () => !(await k.invoke('player_state')).playing, 10000, 'the pause');
    await bar.getByRole('button', { name: 'Play', exact: true }).waitFor();
    assert.equal(await bar.getByRole('button', { name: 'Next' }).isDisabled(), false);
    const shot = process.env.KELVORA_PLAYER_SCREENSHOT || `${k.root}/../kelvora-now-playing.png`;
    await page.screenshot({ path: shot.replace(/\.png$/, '-bar.png') });

    // The now-playing view: lines at 0.5 s and 2.0 s. The active line is the last one whose
    // time is at most the position plus 0.2 s.
    await bar.getByRole('button', { name: 'Lyrics' }).click();
    const view = page.getByRole('dialog', { name: 'Now playing' });
    const lyrics = view.getByRole('region', { name: 'Lyrics' });
    const first = lyrics.getByRole('button', { name: `First line of ${title}` });
    const second = lyrics.getByRole('button', { name: 'Second line' });
    await second.waitFor({ timeout: 30000 });
    assert.equal(await lyrics.getByText('Lyrics scroll with the full song; this is a 30-second preview.').count(), 0);
    const activeAt = async (seconds, line, other) => {
      await k.invoke('player_seek', { seconds });
      await eventually(async () => (await line.getAttribute('aria-current')) === 'true', 10000, `the line active at ${seconds} s`);
      assert.equal(await other.getAttribute('aria-current'), null);
    };
    for (const [seconds, line, other] of [
      [1.85, second, first],
      [1.75, first, second],
      [2.5, second, first],
      [0.2, null, null],
    ]) {
      if (line) await activeAt(seconds, line, other);
      else {
        await k.invoke('player_seek', { seconds });
        await eventually(async () => (await lyrics.locator('[aria-current="true"]').count()) === 0, 10000, 'no line before the first');
      }
    }
    // A click on a line seeks to it.
    await first.click();
    await eventually(async () => Math.abs((await k.invoke('player_state')).time - 0.5) < 0.05, 10000, 'the seek to the line');
    await page.screenshot({ path: shot });

    // Escape closes the view; the bar stays.
    await page.keyboard.press('Escape');
    await view.waitFor({ state: 'detached' });
    await bar.waitFor();
    assert.deepEqual(k.problems, []);
  });

  test('a reload leaves the play folder alone: the songs fetched for playing stay', async () => {
    // The first test's songs were fetched into the play folder; the page asks to empty it at
    // every load, and the core does so only once per start.
    const { page } = k;
    const folder = join(k.data, 'work', 'play');
    // Finished fetches only (the next song may still be arriving in the background).
    const played = filesBelow(folder).filter((f) => /\/source\.[a-z0-9]+$/.test(f));
    assert.ok(played.length > 0, 'a song was fetched for playing');
    const cleared = page.waitForResponse('**/invoke/clear_play_cache');
    await page.reload();
    await cleared;
    for (const f of played) assert.ok(existsSync(f), `${f} is still there`);
    assert.deepEqual(k.problems, []);
  });

  test('a song whose audio arrives slowly plays its 30-second preview with untimed lyrics', async () => {
    // The demo's slow song trickles in for about a minute: the player waits 8 s for it, then
    // plays the catalogue's preview from the demo's preview host.
    const { page } = k;
    const field = page.getByRole('textbox', { name: PLACEHOLDER });
    await field.fill(demo.links.slow);
    await field.press('Enter');
    const title = 'Slow Current Track 1';
    await page.getByRole('heading', { level: 1, name: title, exact: true }).waitFor();
    await page.locator('.actions').getByRole('button', { name: 'Play', exact: true }).click();
    const bar = page.locator('footer.player-bar');
    await bar.locator('.player-title').getByText(title, { exact: true }).waitFor({ timeout: 30000 });
    await bar.getByText('Getting the audio…', { exact: true }).waitFor({ timeout: 30000 });
    await bar.getByText('Tide Signals · 30-second preview', { exact: true }).waitFor({ timeout: 60000 });
    const state = await k.invoke('player_state');
    assert.equal(state.current.title, title);
    assert.equal(state.preview, true);
    assert.equal(state.loading, false);
    assert.equal(state.error, null);
    // The preview really plays: its time advances.
    const elapsed = bar.locator('.elapsed');
    await eventually(async () => (await elapsed.textContent()) !== '0:00', 30000, 'the preview to advance');

    // The now-playing view: the hint first, then the lines, shown but not timed.
    await bar.getByRole('button', { name: 'Lyrics' }).click();
    const view = page.getByRole('dialog', { name: 'Now playing' });
    const lyrics = view.getByRole('region', { name: 'Lyrics' });
    const hint = lyrics.getByText('Lyrics scroll with the full song; this is a 30-second preview.', { exact: true });
    await hint.waitFor({ timeout: 30000 });
    await view.getByText('Tide Signals · 30-second preview', { exact: true }).waitFor();
    const lines = lyrics.getByRole('button');
    assert.deepEqual(await lines.allTextContents(), ['The current turns', 'Slowly home']);
    for (const line of await lines.all()) {
      assert.equal(await line.isDisabled(), true, 'a preview line cannot be clicked');
      assert.equal(await line.getAttribute('aria-current'), null, 'no line is active in a preview');
    }
    assert.equal(await lyrics.locator('.lyric.active, .lyric.past').count(), 0);
    const shot = process.env.KELVORA_PLAYER_SCREENSHOT || `${k.root}/../kelvora-now-playing.png`;
    await page.screenshot({ path: shot.replace(/\.png$/, '-preview.png') });
    await page.keyboard.press('Escape');
    await view.waitFor({ state: 'detached' });
    assert.deepEqual(k.problems, []);
  });
});
