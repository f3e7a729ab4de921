// Updates under `kelvora serve` on the demo services, whose web site offers the running
// version: the settings footer checks on a click ("Checking…", then "Up to date", and a click
// on that checks again); outside the desktop window nothing runs in the background and an
// install is refused.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { eventually, startDemo, startKelvora } from './harness.mjs';

let demo;
before(async () => {
  demo = await startDemo();
});
after(async () => {
  await demo?.stop();
});

describe('updates', () => {
  let k;
  before(async () => {
    k = await startKelvora(demo);
  });
  after(async () => {
    await k?.stop();
  });

  test('the footer checks, shows "Up to date", and checks again on a click', async () => {
    const { page } = k;
    // Each check waits here until the test has seen "Checking…".
    const checks = [];
    let letGo = () => {};
    await page.route('**/invoke/update_check', async (route) => {
      checks.push(Date.now());
      await new Promise((resolve) => (letGo = resolve));
      await route.continue();
    });
    await page.keyboard.press('Control+Comma');
    const drawer = page.getByRole('dialog', { name: 'Settings' });
    await drawer.waitFor();

    // Not the desktop window: no check ran by itself.
    const first = drawer.getByRole('button', { name: 'Check for updates' });
    await first.waitFor();
    assert.equal((await k.invoke('update_state')).checked, 'idle');

    await first.click();
    const checking = drawer.getByRole('button', { name: 'Checking…' });
    await checking.waitFor();
    assert.ok(await checking.isDisabled());
    await eventually(() => checks.length === 1, 10000, 'the first check');
    letGo();
    const upToDate = drawer.getByRole('button', { name: 'Up to date' });
    await upToDate.waitFor();
    assert.equal(checks.length, 1);
    await page.screenshot({ path: process.env.KELVORA_UPDATES_SCREENSHOT || `${k.root}/../kelvora-updates.png` });

    await upToDate.click();
    await checking.waitFor();
    await eventually(() => checks.length === 2, 10000, 'the second check');
    letGo();
    await upToDate.waitFor();
    assert.equal(checks.length, 2);
    const state = await k.invoke('update_state');
    assert.equal(state.checked, 'latest');
    assert.equal(state.ready, null);
    assert.deepEqual(k.problems, []);
  });

  test('outside the desktop window an install is refused', async () => {
    const res = await k.invoke('update_install').then(
      () => null,
      (e) => String(e),
    );
    assert.match(res ?? '', /No update is ready to install/);
  });
});
