// The page's plain functions (paths, formats, the text table, the host-less fallback), bundled
// by esbuild and run in a bare context with only what the page reads from the browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';

const src = (p) => fileURLToPath(new URL(`../src/${p}`, import.meta.url));

async function load(entry, userAgent = 'Mozilla/5.0 (X11; Linux x86_64)') {
  const out = await build({ entryPoints: [src(entry)], bundle: true, write: false, format: 'iife', globalName: 'M', logLevel: 'silent' });
  const store = new Map();
  const storage = {
    getItem: (k) => (store.has(k) ? store.get(k) : null),
    setItem: (k, v) => store.set(k, String(v)),
    removeItem: (k) => store.delete(k),
  };
  const context = {
    navigator: { userAgent },
    location: { hash: '', pathname: '/', search: '' },
    history: { replaceState() {} },
    sessionStorage: storage,
    localStorage: storage,
    Intl,
    console,
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(`${out.outputFiles[0].text}\nglobalThis.M = M;`, context);
  return context.M;
}

test('join and dirname', async () => {
  const mac = await load('native.ts', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)');
  const win = await load('native.ts', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)');
  const cases = [
    [mac, ['/Users/me/', 'Music'], '/Users/me/Music'],
    [mac, ['a', '', 'b'], 'a/b'],
    [mac, ['a', null, undefined, 'b/'], 'a/b'],
    [mac, ['/', 'x'], '/x'],
    [mac, ['/data//', '//tools//', 'yt-dlp'], '/data/tools/yt-dlp'],
    [win, ['C:\\x\\', '\\y\\'], 'C:\\x\\y'],
  ];
  for (const [m, parts, expected] of cases) assert.equal(m.join(...parts), expected, JSON.stringify(parts));
  assert.equal(mac.sep, '/');
  assert.equal(win.sep, '\\');
  assert.equal(win.isWindows, true);
  for (const [path, expected] of [
    ['/a', '/a'],
    ['/a/b.mp3', '/a'],
    ['b.mp3', 'b.mp3'],
    ['C:\\x\\y.mp3', 'C:\\x'],
  ])
    assert.equal(mac.dirname(path), expected, path);
});

test('the fallback without a host', async () => {
  const m = await load('native.ts');
  assert.equal(m.inApp, false);
  assert.equal(m.hasHost, false);
  assert.equal(await m.readText('/browser/never'), null);
  assert.equal(await m.exists('/browser/never'), false);
  await m.writeText('/browser/notes.txt', 'hello');
  assert.equal(await m.readText('/browser/notes.txt'), 'hello');
  assert.equal(await m.exists('/browser/notes.txt'), true);
  assert.equal(await m.envVar('KELVORA_OPEN'), null);
  assert.deepEqual({ ...(await m.dirs()) }, { data: '/browser', tools: '/browser/tools', resources: '/browser/res', music: '/browser/Music', temp: '/browser/tmp' });
  assert.equal(m.dirs(), m.dirs(), 'one cached answer');
  await assert.rejects(m.download('https://example.com/a', '/browser/a'), (e) => e === 'download needs the desktop app');
  await assert.rejects(m.run('/bin/true', []), (e) => e === 'run_tool needs the desktop app');
  const off = await m.listen('queue', () => {});
  assert.equal(typeof off, 'function');
});

test('the engine download numbers and the short folder name', async () => {
  const f = await load('format.ts');
  for (const [received, total, progress, text] of [
    [12582912, 31457280, 40, '12.0 MB of 30.0 MB · 40%'],
    [0, 31457280, 0, '0.0 MB of 30.0 MB · 0%'],
    [31457280, 31457280, 100, '30.0 MB of 30.0 MB · 100%'],
    [1000, 0, 0, ''],
  ])
    assert.equal(f.formatEngineProgress(received, total, progress), text, `${received} of ${total}`);
  for (const [path, text] of [
    ['/Users/me/Music/Kelvora', 'Music/Kelvora'],
    ['/Users/me/Music/Kelvora/', 'Music/Kelvora'],
    ['C:\\Users\\me\\Music', 'me/Music'],
    ['/Music', 'Music'],
  ])
    assert.equal(f.shortFolder(path), text, path);
});

test('formats', async () => {
  const f = await load('format.ts');
  for (const [ms, text] of [
    [null, ''],
    [0, ''],
    [-5, ''],
    [187000, '3:07'],
    [186600, '3:07'],
    [59999, '1:00'],
    [3725000, '1:02:05'],
  ])
    assert.equal(f.formatDuration(ms), text, String(ms));
  assert.equal(f.formatTotalDuration([]), '');
  assert.equal(f.formatTotalDuration([{ durationMs: 20000 }]), '');
  assert.equal(f.formatTotalDuration([{ durationMs: 45 * 60000 }, {}]), '45 min');
  assert.equal(f.formatTotalDuration([{ durationMs: 125 * 60000 }, { durationMs: null }]), '2 h 5 min');
  assert.equal(f.formatTotalDuration([{ durationMs: 60 * 60000 }]), '1 h 0 min');
  assert.equal(f.formatCount(1234567), '1,234,567');
  assert.equal(f.formatCount(12), '12');
});

test('formatMessage over the text table', async () => {
  const s = await load('strings.ts');
  assert.equal(s.formatMessage('downloadingOf', { done: 3 }), 'Downloading 3 of ');
  assert.equal(s.formatMessage('alreadyAll', { n: 4 }), 'Already downloaded');
  assert.equal(s.formatMessage('queued', { n: 2 }), 'Added 2 to downloads');
  assert.equal(s.formatMessage('tracksOf', { n: '10', total: '1,234' }), '10 of 1,234 tracks');
  assert.equal(s.stateWord('skipped'), 'Have it');
  assert.equal(s.t('unsupported'), 'That link isn’t supported');
});

test('the player: active lyric line, subtitle line and entries of tracks', async () => {
  const p = await load('player/state.ts');
  const lines = [
    { time: 60.0, text: 'a' },
    { time: 62.0, text: 'b' },
    { time: 65.0, text: 'c' },
  ];
  for (const [time, want] of [
    [61.85, 1], // 62.0 ≤ 62.05
    [61.75, 0],
    [59.7, -1],
    [59.8, 0],
    [100, 2],
  ]) assert.equal(p.activeLine(lines, time), want, `at ${time} s`);
  assert.equal(p.activeLine([], 10), -1);

  const base = { current: { id: 'x', title: 'T', artists: 'A, B' }, error: null, loading: false, preview: false };
  assert.deepEqual({ ...p.subtitleLine(base) }, { text: 'A, B', warning: false });
  assert.deepEqual({ ...p.subtitleLine({ ...base, preview: true }) }, { text: 'A, B · 30-second preview', warning: false });
  assert.deepEqual({ ...p.subtitleLine({ ...base, preview: true, loading: true }) }, { text: 'Getting the audio…', warning: false });
  assert.deepEqual({ ...p.subtitleLine({ ...base, loading: true, error: 'This song could not be played.' }) }, {
    text: 'This song could not be played.',
    warning: true,
  });

  const track = { id: 't1', title: 'Song', artists: [{ name: 'A' }, { name: 'B' }], cover: 'big.jpg', thumbnail: 'small.jpg' };
  assert.deepEqual({ ...p.entryOf(track, '/m/a.mp3') }, { id: 't1', title: 'Song', artists: 'A, B', cover: 'small.jpg', path: '/m/a.mp3', track });
  const bare = p.entryOf({ id: 't2', title: 'Other', cover: 'c.jpg' });
  assert.equal(bare.cover, 'c.jpg');
  assert.equal('path' in bare, false);
  assert.equal(bare.artists, '');
});

test('the update texts of the settings footer and the sidebar note', async () => {
  const u = await load('settings/update.ts');
  const state = (over) => ({ ready: null, downloading: null, installing: false, checked: 'idle', ...over });
  const footer = [
    [state({}), { text: 'Check for updates', button: true, disabled: false }],
    [state({ checked: 'checking' }), { text: 'Checking…', button: true, disabled: true }],
    [state({ checked: 'latest' }), { text: 'Up to date', button: true, disabled: false }],
    [state({ checked: 'failed' }), { text: 'Couldn’t check — try again later', button: true, disabled: false }],
    [state({ downloading: '0.3.0' }), { text: 'Downloading 0.3.0…', button: false, disabled: false }],
    [state({ ready: '0.3.0', checked: 'failed' }), { text: 'Kelvora 0.3.0 is ready', button: false, disabled: false }],
  ];
  for (const [s, want] of footer) assert.deepEqual({ ...u.footerStatus(s) }, want, JSON.stringify(s));
  const ready = state({ ready: '0.3.0' });
  assert.deepEqual({ ...u.noteButton(ready, true) }, { text: 'Restart after downloads finish', disabled: true });
  assert.deepEqual({ ...u.noteButton(ready, false) }, { text: 'Restart to update', disabled: false });
  assert.deepEqual({ ...u.noteButton({ ...ready, installing: true }, false) }, { text: 'Updating…', disabled: true });
});
