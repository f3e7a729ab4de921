// `kelvora serve` under hostile load, with its real limits: the process's peak memory while a
// 2 GB body without the token, a 512 MB request line and a 400 MB cross-origin body arrive; a
// good client's answer times alone, under 64 connections that send one header line every 2 s,
// and under 1000 event streams opened with the token; and the time of a 10 000-item
// `batch_items` answer with a browser's Accept-Encoding. A report, not a test.
//   node bench/serve_load.mjs BUILD_DIR [seconds=10]
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const build = resolve(process.argv[2] ?? 'build');
const seconds = Number(process.argv[3] ?? 10);
const bin = process.env.KELVORA_BIN ?? join(build, 'kelvora');
process.env.KELVORA_FAKES ??= join(build, 'kelvora-fakes');
process.env.KELVORA_BIN = bin;
const here = dirname(fileURLToPath(import.meta.url));
const { startDemo } = await import(join(here, '..', 'ui', 'tests', 'harness.mjs'));

const demo = await startDemo();
const root = mkdtempSync(join(tmpdir(), 'kelvora-serve-load-'));
const env = { ...process.env, KELVORA_DATA_DIR: join(root, 'data'), KELVORA_DOWNLOAD_DIR: join(root, 'Music'), KELVORA_HOST_MAP: demo.hostMap, KELVORA_AUDIO_SINK: 'fake' };
delete env.KELVORA_OPEN;
spawnSync(bin, ['call', 'settings_update', JSON.stringify({ change: { concurrency: 1 } })], { env });
const server = spawn(bin, ['serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
const address = await new Promise((r) => createInterface({ input: server.stdout }).once('line', r));
const url = new URL(address);
const port = Number(url.port);
const token = url.hash.replace('#token=', '');
const hostField = `127.0.0.1:${port}`;

const peakMiB = () => {
  const status = readFileSync(`/proc/${server.pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const invoke = async (name, args = {}, headers = {}) => {
  const res = await fetch(`${url.origin}/invoke/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify(args),
  });
  if (!res.ok) throw new Error(`${name}: ${res.status} ${await res.text()}`);
  return res;
};

// A raw request: the head, then `total` bytes of body sent as fast as the server takes them,
// while the answer's status line is read. Answers the status and the bytes sent.
function hostile(head, total) {
  return new Promise((done) => {
    const socket = net.connect(port, '127.0.0.1');
    let answer = '';
    let sent = 0;
    const chunk = Buffer.alloc(1 << 20, 120);
    const pump = () => {
      while (sent < total) {
        const n = Math.min(chunk.length, total - sent);
        sent += n;
        if (!socket.write(n === chunk.length ? chunk : chunk.subarray(0, n))) return socket.once('drain', pump);
      }
    };
    socket.on('connect', () => {
      socket.write(head);
      pump();
    });
    socket.on('data', (d) => (answer += d.toString('latin1')));
    socket.on('error', () => {});
    socket.on('close', () => done({ status: answer.slice(9, 12) || 'none', sent }));
  });
}

// The good client: a small command every 100 ms; answers the median and the longest time.
async function goodClient(ms) {
  const times = [];
  const end = performance.now() + ms;
  while (performance.now() < end) {
    const t0 = performance.now();
    await invoke('app_version');
    times.push(performance.now() - t0);
    await sleep(100);
  }
  times.sort((a, b) => a - b);
  return { median: times[times.length >> 1], max: times[times.length - 1], count: times.length };
}

const fmt = (r) => `median ${r.median.toFixed(1)} ms, longest ${r.max.toFixed(1)} ms (${r.count} requests)`;
const lines = [];
const report = (what, figure) => {
  lines.push(`| ${what} | ${figure} |`);
  console.log(`${what}: ${figure}`);
};

try {
  report('peak memory at start', `${peakMiB().toFixed(0)} MiB`);
  const twoGb = await hostile(`POST /invoke/resolve HTTP/1.1\r\nHost: ${hostField}\r\nContent-Length: 2147483648\r\n\r\n`, 2 ** 31);
  report(`2 GB body without the token (answer ${twoGb.status}, ${(twoGb.sent / 2 ** 20).toFixed(0)} MiB sent before the close)`, `peak ${peakMiB().toFixed(0)} MiB`);
  const line = await hostile('POST /invoke/resolve?', 512 * 2 ** 20);
  report(`512 MB request line without its end (answer ${line.status})`, `peak ${peakMiB().toFixed(0)} MiB`);
  const cross = await hostile(
    `POST /invoke/resolve HTTP/1.1\r\nHost: ${hostField}\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\nContent-Length: 419430400\r\n\r\n`,
    400 * 2 ** 20,
  );
  report(`400 MB cross-origin body (answer ${cross.status})`, `peak ${peakMiB().toFixed(0)} MiB`);

  report('good client alone', fmt(await goodClient(seconds * 1000)));

  // 64 connections that send one header line every 2 s.
  const slow = [];
  let slowClosed = 0;
  for (let i = 0; i < 64; i++) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.on('close', () => slowClosed++);
    s.write(`POST /invoke/app_version HTTP/1.1\r\nHost: ${hostField}\r\n`);
    slow.push(s);
  }
  const drip = setInterval(() => slow.forEach((s, i) => s.writable && s.write(`X-Drip-${i}: 1\r\n`)), 2000);
  report('good client under 64 slow connections', fmt(await goodClient(seconds * 1000)));
  clearInterval(drip);
  await sleep(1500);
  report('slow connections closed by the head deadline (10 s)', `${slowClosed} of 64`);
  slow.forEach((s) => s.destroy());

  // 1000 event streams with the token.
  const streams = [];
  let accepted = 0;
  let refused = 0;
  let ended = 0;
  for (let i = 0; i < 1000; i++) {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.once('data', (d) => (d.toString('latin1').startsWith('HTTP/1.1 200') ? accepted++ : refused++));
    s.on('close', () => ended++);
    s.write(`GET /events?token=${token} HTTP/1.1\r\nHost: ${hostField}\r\n\r\n`);
    streams.push(s);
  }
  const underStreams = await goodClient(seconds * 1000);
  report(
    `good client under 1000 event streams opened at once (${accepted} open, ${refused} refused with 503, ${ended - refused} closed unanswered to make room)`,
    fmt(underStreams),
  );
  streams.forEach((s) => s.destroy());

  // A 10 000-item batch: the demo's big playlist, every page, enqueued in one call.
  const page = await (await invoke('resolve', { text: demo.links.bigplaylist })).json();
  let tracks = page.tracks;
  for (let next = page.nextOffset; next != null; ) {
    const more = await (await invoke('playlist_page', { id: page.id, offset: next })).json();
    tracks = tracks.concat(more.items);
    next = typeof more.next === 'number' ? more.next : null;
  }
  const enqueueArgs = { page, tracks, placements: null, force: false };
  report(`enqueue_tracks argument object for ${tracks.length} tracks (the body ceiling is 16 MiB)`, `${(JSON.stringify(enqueueArgs).length / 2 ** 20).toFixed(1)} MiB`);
  const enqueued = await (await invoke('enqueue_tracks', enqueueArgs)).json();
  const batchId = enqueued.batchId ?? (await (await invoke('queue_snapshot')).json()).batches[0].id;
  const browser = { 'Accept-Encoding': 'gzip, deflate, br' };
  // The batch is cancelled so that the queue rests (its work would count in the CPU time), then
  // asked for five times; the process's CPU time per answer says what the wall time would be on
  // an idle machine.
  await invoke('cancel_batch', { batchId });
  await sleep(5000);
  const cpuMs = () => {
    const f = readFileSync(`/proc/${server.pid}/stat`, 'utf8').slice(readFileSync(`/proc/${server.pid}/stat`, 'utf8').lastIndexOf(')') + 2).split(' ');
    return ((Number(f[11]) + Number(f[12])) * 1000) / 100;
  };
  const times = [];
  const cpu = [];
  let size = 0;
  for (let i = 0; i < 5; i++) {
    const c0 = cpuMs();
    const t0 = performance.now();
    const res = await invoke('batch_items', { batchId }, browser);
    const body = await res.arrayBuffer();
    times.push(performance.now() - t0);
    cpu.push(cpuMs() - c0);
    size = body.byteLength;
    if (res.headers.get('content-encoding')) throw new Error('the answer was compressed');
  }
  times.sort((a, b) => a - b);
  cpu.sort((a, b) => a - b);
  report(
    `batch_items of ${tracks.length} items with gzip, deflate, br (${(size / 2 ** 20).toFixed(1)} MiB, not compressed)`,
    `median ${times[2].toFixed(0)} ms, longest ${times[4].toFixed(0)} ms (5 requests); serve's CPU per answer median ${cpu[2].toFixed(0)} ms`,
  );
} finally {
  server.kill('SIGTERM');
  await new Promise((r) => server.once('exit', r));
  await demo.stop();
  rmSync(root, { recursive: true, force: true });
  console.log('\n' + lines.join('\n'));
}
