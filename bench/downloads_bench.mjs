// The batch view of a batch of 2 000 items while 8 of them download and report progress: the
// page's main-thread busy time per second of wall time (Chromium's Performance.getMetrics
// TaskDuration), its layouts and style recalculations, and the `queue` events heard.
// A report, not a test: target under 10 % of one core.
//   node bench/downloads_bench.mjs BUILD_DIR [seconds=15] [items=2000]
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const build = resolve(process.argv[2] ?? 'build');
const seconds = Number(process.argv[3] ?? 15);
const count = Number(process.argv[4] ?? 2000);
const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '..', 'ui', 'package.json'));
const { chromium } = require('playwright-core');

const lines = (stream) => {
  const rl = createInterface({ input: stream });
  const queue = [];
  const waiting = [];
  rl.on('line', (l) => (waiting.length ? waiting.shift()(l) : queue.push(l)));
  return () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
};

// The demo services, every recording sent at 60 kB/s so each download reports progress for
// about ten seconds.
const fakes = spawn(join(build, 'kelvora-fakes'), ['--rate', '60000'], { stdio: ['pipe', 'pipe', 'inherit'] });
const next = lines(fakes.stdout);
const hostMap = await next();
while (await next()) {
  // the demo's links; not needed here
}

const root = mkdtempSync(join(tmpdir(), 'kelvora-downloads-bench-'));
const env = { ...process.env, KELVORA_DATA_DIR: join(root, 'data'), KELVORA_DOWNLOAD_DIR: join(root, 'Music'), KELVORA_HOST_MAP: hostMap, KELVORA_AUDIO_SINK: 'fake' };
delete env.KELVORA_OPEN;
const call = (name, args) => {
  const r = spawnSync(join(build, 'kelvora'), ['call', name, JSON.stringify(args)], { env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${name}: ${r.stderr}`);
};
call('engine_ensure', {});
call('settings_update', { change: { concurrency: 8 } });
let server = null;
let address = '';
let origin = '';
let token = '';
const serve = async () => {
  server = spawn(join(build, 'kelvora'), ['serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  address = await lines(server.stdout)();
  origin = new URL(address).origin;
  token = new URL(address).hash.replace('#token=', '');
};
await serve();
const invoke = async (name, args = {}) => {
  const res = await fetch(`${origin}/invoke/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  if (!res.ok) throw new Error(`${name}: ${await res.text()}`);
  return res.json();
};

// Every item has its source given (one of the demo's recordings), so none waits on a search.
const tracks = [];
const sources = {};
for (let i = 0; i < count; i++) {
  const id = `bench${String(i).padStart(5, '0')}`;
  tracks.push({ id, title: `Bench Song ${i + 1}`, artists: [{ name: 'Northern Lights' }], durationMs: 4000 });
  sources[id] = `https://www.youtube.com/watch?v=${i % 2 ? 'weakcover01' : 'weakremix02'}`;
}
const context = await chromium.launchPersistentContext(join(root, 'profile'), {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  viewport: { width: 1200, height: 820 },
});
const page = context.pages()[0] ?? (await context.newPage());
await page.goto(address);
await page.waitForSelector('.app:not(.empty)');
// The same page at rest first, for comparison.
const cdp = await context.newCDPSession(page);
await cdp.send('Performance.enable', { timeDomain: 'timeTicks' });
const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
const restFrom = await metric();
const restStart = performance.now();
await new Promise((r) => setTimeout(r, 5000));
const restShare = (((await metric()).TaskDuration - restFrom.TaskDuration) / ((performance.now() - restStart) / 1000)) * 100;
// The raw enqueue (every source given) is none of the page's commands, so `kelvora serve` does
// not carry it: it goes through `kelvora call` while serve is stopped (in parts of 500, one
// batch), and serve starts again with the batch restored.
await new Promise((r) => {
  server.once('exit', r);
  server.kill('SIGTERM');
});
for (let from = 0; from < count; from += 500) {
  const part = tracks.slice(from, from + 500);
  const partSources = Object.fromEntries(part.map((t) => [t.id, sources[t.id]]));
  call('enqueue', { request: { source: 'playlist:bench', title: 'Bench Batch', tracks: part, sources: partSources } });
}
await serve();
await page.goto(address);
await page.waitForSelector('.app:not(.empty)');
const batchId = (await invoke('queue_snapshot')).batches.find((b) => b.title === 'Bench Batch').id;
await page.getByRole('navigation', { name: 'Downloads' }).getByRole('button', { name: /^Bench Batch/ }).click();
await page.getByRole('table', { name: 'Tracks' }).waitFor();
// Wait until eight are downloading.
for (let i = 0; i < 300; i++) {
  const items = await invoke('batch_items', { batchId });
  if (items.filter((it) => it.state === 'downloading').length >= 8) break;
  await new Promise((r) => setTimeout(r, 200));
}

// KELVORA_BENCH_STILL=1 stops the spinners' animation, to tell its share from the updates'.
if (process.env.KELVORA_BENCH_STILL) await page.addStyleTag({ content: '.spinner, .note.playing { animation: none !important; }' });
await page.evaluate(() => {
  window.__events = 0;
  const es = new EventSource(`/events?token=${encodeURIComponent(sessionStorage.getItem('kelvora-token') ?? '')}&skip=run-line,download-progress`);
  es.addEventListener('queue', () => window.__events++);
});
const before = await metric();
const started = performance.now();
await new Promise((r) => setTimeout(r, seconds * 1000));
const after = await metric();
const wall = (performance.now() - started) / 1000;
const counts = await page.evaluate(() => ({ events: window.__events }));
const items = await invoke('batch_items', { batchId });
const done = items.filter((it) => it.state === 'done').length;

const share = (name) => (((after[name] ?? 0) - (before[name] ?? 0)) / wall) * 100;
console.log(`batch of ${count} items, concurrency 8, measured ${wall.toFixed(1)} s in the batch view`);
console.log(`page main thread busy (TaskDuration): ${share('TaskDuration').toFixed(1)} % of one core`);
console.log(`  (the same page at rest, before the enqueue: ${restShare.toFixed(1)} %)`);
console.log(`  script ${share('ScriptDuration').toFixed(1)} %, layout ${share('LayoutDuration').toFixed(1)} %, style ${share('RecalcStyleDuration').toFixed(1)} %`);
const delta = (name) => (after[name] ?? 0) - (before[name] ?? 0);
console.log(`queue events heard: ${counts.events} (${(counts.events / wall).toFixed(1)}/s); layouts ${delta('LayoutCount')}, style recalculations ${delta('RecalcStyleCount')}`);
console.log(`items done by the end: ${done}`);

if (process.env.KELVORA_BENCH_SHOT) await page.screenshot({ path: process.env.KELVORA_BENCH_SHOT });
await context.close();
await new Promise((r) => {
  server.once('exit', r);
  server.kill('SIGTERM');
});
fakes.stdin.end();
rmSync(root, { recursive: true, force: true, maxRetries: 5 });
