// The page under `kelvora serve` in Chromium: the bundle's compressed size and the time from
// navigation to the first rendered frame and to the frame with its settings (median of N runs,
// each with a fresh browser profile).
//   node bench/page_bench.mjs BUILD_DIR [runs]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const build = resolve(process.argv[2] ?? 'build');
const runs = Number(process.argv[3] ?? 7);
const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '..', 'ui', 'package.json'));
const { chromium } = require('playwright-core');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const root = mkdtempSync(join(tmpdir(), 'kelvora-page-bench-'));
const env = { ...process.env, KELVORA_DATA_DIR: join(root, 'data'), KELVORA_DOWNLOAD_DIR: join(root, 'Music') };
delete env.KELVORA_OPEN;
// No outside service is needed to draw the frame; keep the engine fetch off the network.
env.KELVORA_HOST_MAP = JSON.stringify({ 'github.com': 'http://127.0.0.1:9', 'api.github.com': 'http://127.0.0.1:9' });
const spawned = performance.now();
const server = spawn(join(build, 'kelvora'), ['serve'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
const address = await new Promise((r) => createInterface({ input: server.stdout }).once('line', r));
const serveReady = performance.now() - spawned;

const paint = [];
const ready = [];
for (let i = 0; i < runs; i++) {
  const profile = join(root, `profile-${i}`);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(address);
  await page.waitForSelector('.app:not(.empty)');
  const t = await page.evaluate(() => ({
    fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
    ready: performance.getEntriesByName('kelvora-frame')[0]?.startTime ?? NaN,
  }));
  paint.push(t.fcp);
  ready.push(t.ready);
  await context.close();
}
server.kill('SIGTERM');
rmSync(root, { recursive: true, force: true });

const size = Number(readFileSync(join(build, 'src/ui_assets/ui-size.txt'), 'utf8'));
console.log(`page bundle, Brotli: ${size} bytes (${(size / 1024).toFixed(1)} KB)`);
console.log(`kelvora serve, process start to its address printed: ${serveReady.toFixed(0)} ms`);
console.log(`first contentful paint: median ${median(paint).toFixed(0)} ms of ${runs}`);
console.log(`frame with settings drawn: median ${median(ready).toFixed(0)} ms of ${runs}`);
