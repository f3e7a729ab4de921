// A playlist page of 10 000 tracks under `kelvora serve` on the demo services in headless
// Chromium: the time to the first rows drawn, the time to draw the whole list once its last
// page arrives, and the frames while scrolling it from top to bottom. A report, not a test.
//   node bench/collection_bench.mjs BUILD_DIR [scroll-step-px=400]
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const build = resolve(process.argv[2] ?? 'build');
const step = Number(process.argv[3] ?? 400);
process.env.KELVORA_BIN ??= join(build, 'kelvora');
process.env.KELVORA_FAKES ??= join(build, 'kelvora-fakes');
const here = dirname(fileURLToPath(import.meta.url));
const { startDemo, startKelvora } = await import(join(here, '..', 'ui', 'tests', 'harness.mjs'));

const demo = await startDemo();
const k = await startKelvora(demo);
const { page } = k;
try {
  await page.getByRole('textbox').first().waitFor();

  // Submit → the first rows painted (includes resolving the link on the demo services).
  const first = await page.evaluate(async (link) => {
    const field = document.querySelector('input[type=text]');
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    setter.call(field, link);
    field.dispatchEvent(new Event('input', { bubbles: true }));
    const t0 = performance.now();
    field.closest('form').requestSubmit();
    await new Promise((done) => {
      const check = () => (document.querySelector('.track-body [role=row]') ? done() : requestAnimationFrame(check));
      check();
    });
    const resolved = performance.now() - t0;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const painted = performance.now();
    const answer = performance.getEntriesByType('resource').filter((e) => e.name.includes('/invoke/resolve')).pop();
    return { resolved, painted: painted - t0, render: painted - answer.responseEnd };
  }, demo.links.bigplaylist);

  // Every page through Load more; the last one's click → paint is a draw of the 10 000-row list.
  const more = page.getByRole('button', { name: /^Load more · / });
  let lastDraw = { total: NaN, render: NaN };
  for (;;) {
    const label = await more.textContent();
    const lastPage = label === 'Load more · 9,900/10,000';
    const t = await page.evaluate(async (before) => {
      const button = [...document.querySelectorAll('button')].find((b) => b.textContent === before);
      performance.clearResourceTimings(); // the buffer holds 250 entries
      const t0 = performance.now();
      button.click();
      await new Promise((done) => {
        const check = () => {
          const b = [...document.querySelectorAll('button')].find((x) => x.textContent.startsWith('Load more · '));
          if (!b || (b.textContent !== before && !b.disabled)) done();
          else requestAnimationFrame(check);
        };
        check();
      });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const painted = performance.now();
      const answer = performance.getEntriesByType('resource').filter((e) => e.name.includes('/invoke/playlist_page')).pop();
      return { total: painted - t0, render: painted - answer.responseEnd };
    }, label);
    if (lastPage) {
      lastDraw = t;
      break;
    }
  }

  // Scroll from top to bottom, one step a frame, recording frame gaps and long frames.
  const scroll = await page.evaluate(async (px) => {
    const area = document.querySelector('.view-area');
    area.scrollTo({ top: 0 });
    const long = [];
    let kind = 'none';
    for (const type of ['long-animation-frame', 'longtask']) {
      if (PerformanceObserver.supportedEntryTypes?.includes(type)) {
        kind = type;
        break;
      }
    }
    const observer = kind === 'none' ? null : new PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration)));
    observer?.observe({ type: kind, buffered: false });
    const gaps = [];
    let rows = 0;
    await new Promise((done) => {
      let prev = performance.now();
      const frame = (now) => {
        gaps.push(now - prev);
        prev = now;
        rows = Math.max(rows, document.querySelectorAll('.track-body [role=row]').length);
        if (area.scrollTop + area.clientHeight >= area.scrollHeight - 1) return done();
        area.scrollBy(0, px);
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    await new Promise((r) => setTimeout(r, 100));
    observer?.disconnect();
    gaps.shift();
    gaps.sort((a, b) => a - b);
    return {
      frames: gaps.length,
      longestGap: gaps[gaps.length - 1],
      p95Gap: gaps[Math.floor(gaps.length * 0.95)],
      medianGap: gaps[Math.floor(gaps.length / 2)],
      kind,
      longFrames: long.length,
      longest: long.length ? Math.max(...long) : 0,
      rows,
    };
  }, step);

  console.log(`playlist of 10 000 tracks, Chromium headless, scroll step ${step} px`);
  console.log(`first render: ${first.render.toFixed(0)} ms from the resolved page's arrival to its first rows painted (submit → painted ${first.painted.toFixed(0)} ms with resolving)`);
  console.log(`10 000-row list: ${lastDraw.render.toFixed(0)} ms from the last page's arrival to the list painted (click → painted ${lastDraw.total.toFixed(0)} ms with the fetch)`);
  console.log(`scroll top to bottom: ${scroll.frames} frames, frame gap median ${scroll.medianGap.toFixed(1)} ms, p95 ${scroll.p95Gap.toFixed(1)} ms, longest ${scroll.longestGap.toFixed(1)} ms`);
  console.log(`${scroll.kind} entries while scrolling: ${scroll.longFrames}, longest ${scroll.longest.toFixed(0)} ms`);
  console.log(`most rows in the page at once: ${scroll.rows}`);
} finally {
  await k.stop();
  await demo.stop();
}
