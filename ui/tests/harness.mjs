// Starts the demo services, `kelvora serve` on them and a headless Chromium, for the browser
// tests. Paths come from the environment that ctest sets:
//   KELVORA_BIN (the kelvora executable), KELVORA_FAKES (kelvora-fakes), CHROMIUM (the browser)
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, readdirSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const bin = process.env.KELVORA_BIN;
const fakesBin = process.env.KELVORA_FAKES;
const chromiumBin = process.env.CHROMIUM || '/usr/bin/chromium';
if (!bin || !fakesBin) throw new Error('KELVORA_BIN and KELVORA_FAKES must name the built programs');

function lines(stream) {
  const rl = createInterface({ input: stream });
  const queue = [];
  const waiting = [];
  rl.on('line', (l) => (waiting.length ? waiting.shift()(l) : queue.push(l)));
  rl.on('close', () => waiting.splice(0).forEach((w) => w(null)));
  return () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiting.push(r)));
}

/**
 * The demo services: {hostMap, links: {album, playlist, artist, track, podcast}, stop()}.
 * `rate` sends every recording no faster than that many bytes a second.
 */
export async function startDemo({ rate } = {}) {
  const child = spawn(fakesBin, rate ? ['--rate', String(rate)] : [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const next = lines(child.stdout);
  const hostMap = await next();
  if (!hostMap) throw new Error('the demo services did not start');
  const links = {};
  for (let l = await next(); l; l = await next()) {
    const [kind, link] = l.split(' ');
    links[kind] = link;
  }
  return {
    hostMap,
    links,
    stop: () =>
      new Promise((resolve) => {
        child.once('exit', resolve);
        child.stdin.end();
      }),
  };
}

/** Every file below a folder (no lyrics files), sorted. */
export function filesBelow(dir) {
  const out = [];
  const walk = (d) => {
    let entries = [];
    try {
      entries = readdirSync(d);
    } catch {
      return;
    }
    for (const e of entries) {
      const p = join(d, e);
      if (statSync(p).isDirectory()) walk(p);
      else if (!p.endsWith('.lrc')) out.push(p);
    }
  };
  walk(dir);
  return out.sort();
}

/**
 * `kelvora serve` on the demo services with a fresh data and music folder, the engine
 * installed from the demo release host, and a fresh headless Chromium on the page.
 */
export async function startKelvora(demo, { open, env: extra = {}, viewport = { width: 1200, height: 820 }, serveArgs = [] } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'kelvora-browser-'));
  const env = {
    ...process.env,
    KELVORA_DATA_DIR: join(root, 'data'),
    KELVORA_DOWNLOAD_DIR: join(root, 'Music'),
    KELVORA_HOST_MAP: demo.hostMap,
    KELVORA_AUDIO_SINK: 'fake',
    ...extra,
  };
  delete env.KELVORA_OPEN;
  delete env.KELVORA_SELFTEST;
  if (open) env.KELVORA_OPEN = open;
  const ensure = spawnSync(bin, ['call', 'engine_ensure', '{}'], { env, encoding: 'utf8' });
  if (ensure.status !== 0) throw new Error(`engine_ensure failed: ${ensure.stderr}`);

  const server = spawn(bin, ['serve', ...serveArgs], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  let serverGone = false;
  const serverExit = new Promise((resolve) => server.once('exit', () => resolve((serverGone = true))));
  const address = await lines(server.stdout)();
  if (!address?.startsWith('http://127.0.0.1:')) throw new Error(`kelvora serve printed ${address}`);
  const origin = new URL(address).origin;
  const token = new URL(address).hash.replace('#token=', '');

  const context = await chromium.launchPersistentContext(join(root, 'profile'), {
    executablePath: chromiumBin,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
    ],
    viewport,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(address);

  return {
    page,
    context,
    root,
    music: join(root, 'Music'),
    data: join(root, 'data'),
    address,
    problems,
    /** Runs a command of the table the way a script would. */
    async invoke(name, args = {}) {
      const res = await fetch(`${origin}/invoke/${name}`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
      });
      if (!res.ok) throw new Error(`${name}: ${res.status} ${await res.text()}`);
      return res.json();
    },
    /** Stops `kelvora serve` only; the browser stays on the page. */
    async stopServer() {
      if (!serverGone) server.kill('SIGTERM');
      await serverExit;
    },
    async stop() {
      await context.close();
      await this.stopServer();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

/** Polls until check() answers something truthy; fails after `ms`. */
export async function eventually(check, ms = 60000, what = 'the condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
