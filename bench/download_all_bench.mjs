// "Download all" on the demo's 10 000-track playlist under `kelvora serve` in headless Chromium:
// the time from the press to the notice "Added 10,000 to downloads" (the remaining 99 pages
// fetched by the core, the tracks handed to the queue), and the progress texts the button showed
// meanwhile. Each run starts a fresh `kelvora serve` with an empty data folder. A report, not a
// test: target under 5 s. KELVORA_BENCH_PLAIN=1 asks the server for the command answers
// uncompressed (the browser's Accept-Encoding replaced), to tell the server's compression of a
// few megabytes from the rest.
//   node bench/download_all_bench.mjs BUILD_DIR [runs=3]
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const build = resolve(process.argv[2] ?? 'build');
const runs = Number(process.argv[3] ?? 3);
process.env.KELVORA_BIN ??= join(build, 'kelvora');
process.env.KELVORA_FAKES ??= join(build, 'kelvora-fakes');
const here = dirname(fileURLToPath(import.meta.url));
const { startDemo, startKelvora } = await import(join(here, '..', 'ui', 'tests', 'harness.mjs'));

// Recordings trickle in, so the downloads that start meanwhile take little of the machine.
const demo = await startDemo({ rate: 20000 });
const times = [];
try {
  for (let run = 0; run < runs; run++) {
    const k = await startKelvora(demo);
    try {
      await k.invoke('settings_update', { change: { concurrency: 1 } });
      const { page } = k;
      if (process.env.KELVORA_BENCH_PLAIN) await page.setExtraHTTPHeaders({ 'Accept-Encoding': 'identity' });
      const field = page.getByRole('textbox').first();
      await field.fill(demo.links.bigplaylist);
      await field.press('Enter');
      await page.getByRole('heading', { level: 1, name: 'Ten Thousand Waves' }).waitFor();
      const t = await page.evaluate(async () => {
        const button = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Download all');
        const texts = new Set();
        const seen = new MutationObserver(() => texts.add(document.querySelector('.track-tools .primary')?.textContent ?? ''));
        seen.observe(document.body, { subtree: true, childList: true, characterData: true });
        const t0 = performance.now();
        button.click();
        await new Promise((done) => {
          const check = () =>
            [...document.querySelectorAll('.toast')].some((x) => x.textContent.startsWith('Added 10,000')) ? done() : requestAnimationFrame(check);
          check();
        });
        seen.disconnect();
        const ms = performance.now() - t0;
        // The two commands of the press: the rest of the pages, and the queue.
        const calls = performance
          .getEntriesByType('resource')
          .filter((e) => /\/invoke\/(collection_tracks|enqueue_tracks)$/.test(e.name))
          .map((e) => `${e.name.split('/').pop()} ${Math.round(e.responseEnd - e.startTime)} ms`);
        return { ms, calls, texts: [...texts].filter((x) => x.startsWith('Getting')).length };
      });
      times.push(t.ms);
      console.log(
        `run ${run + 1}: ${t.ms.toFixed(0)} ms from the press to "Added 10,000 to downloads" (${t.calls.join(', ')}; ${t.texts} progress texts on the button)`,
      );
    } finally {
      await k.stop();
    }
  }
} finally {
  await demo.stop();
}
times.sort((a, b) => a - b);
console.log(`median of ${runs}: ${times[Math.floor(times.length / 2)].toFixed(0)} ms`);
