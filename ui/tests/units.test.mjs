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
  // The page no longer downloads or runs tools itself (no helpers for them); the fallback still
  // refuses what it cannot answer.
  await assert.rejects(m.invoke('download', { url: 'https://example.com/a', dest: '/browser/a' }), (e) => e === 'download needs the desktop app');
  await assert.rejects(m.invoke('run_tool', { program: '/bin/true', args: [] }), (e) => e === 'run_tool needs the desktop app');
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

test('collection pages: range selection, placements, defaults of later pages, the parts line, release groups', async () => {
  const c = await load('collection/model.ts');
  const list = Array.from({ length: 8 }, (_, i) => ({ id: `t${i + 1}`, title: `Song ${i + 1}` }));
  const ids = (s) => [...s].sort();
  const plain = (x) => JSON.parse(JSON.stringify(x));
  // Click 3, Shift-click 7, Shift-click 5 (ticked): 5–7 untick, 3 and 4 stay.
  let s = c.clickSelection(list, new Set(), null, 2, false);
  assert.deepEqual(ids(s.selection), ['t3']);
  s = c.clickSelection(list, s.selection, s.anchor, 6, true);
  assert.deepEqual(ids(s.selection), ['t3', 't4', 't5', 't6', 't7']);
  assert.equal(s.anchor, 6);
  s = c.clickSelection(list, s.selection, s.anchor, 4, true);
  assert.deepEqual(ids(s.selection), ['t3', 't4']);
  // Shift without an anchor flips one row; a plain click on a ticked row unticks it.
  assert.deepEqual(ids(c.clickSelection(list, new Set(), null, 5, true).selection), ['t6']);
  assert.deepEqual(ids(c.clickSelection(list, new Set(['t2']), 0, 1, false).selection), []);

  assert.deepEqual(
    plain(c.placementsFor(list, [list[4], list[0], { id: 'elsewhere' }])),
    [{ order: 4, number: 5 }, { order: 0, number: 1 }, { order: 0, number: 1 }],
  );
  assert.deepEqual(plain(c.appendNew(list.slice(0, 2), [list[1], list[2], list[2]]).map((x) => x.id)), ['t1', 't2', 't3']);

  const album = { kind: 'album', key: 'album:A', id: 'A', title: 'Long Tide', subtitle: 'Tidal Choir', image: 'a.jpg', year: 2022, total: 130 };
  assert.deepEqual({ ...c.withAlbumDefaults({ id: 'x', title: 'X', cover: 'own.jpg' }, album) }, {
    id: 'x', title: 'X', cover: 'own.jpg', album: 'Long Tide', albumId: 'A', albumArtist: 'Tidal Choir', year: 2022, tracksCount: 130,
  });

  const three = [{ id: 'a', durationMs: 181000 }, { id: 'b', durationMs: 182000 }, { id: 'c', durationMs: 183000 }];
  const parts = [
    [{ ...album, kind: 'album', tracks: three, total: 5 }, 'Tidal Choir · 2022 · 3 of 5 tracks · 9 min'],
    [{ ...album, kind: 'album', tracks: three, total: 5, nextOffset: 3 }, 'Tidal Choir · 2022 · 5 tracks · 9 min'],
    [{ ...album, kind: 'playlist', tracks: three, total: 1200, nextOffset: 3 }, 'Tidal Choir · 1,200 tracks · 9 min'],
    [{ ...album, kind: 'track', tracks: three.slice(0, 1), total: 1 }, 'Tidal Choir · 3 min'],
    [{ kind: 'podcast', title: 'Show', author: 'Someone', tracks: three, total: 3 }, 'Someone · 3 episodes'],
  ];
  for (const [page, want] of parts) assert.equal(c.headerParts(page), want, page.kind);

  const releases = [
    { id: '1', name: 'One', type: 'SINGLE', year: 2020 },
    { id: '2', name: 'Two', type: 'ALBUM', year: 2021 },
    { id: '3', name: 'Three', type: 'EP' },
    { id: '4', name: 'Four', type: 'COMPILATION', year: 2019 },
    { id: '5', name: 'Five' },
  ];
  const groups = plain(c.releaseGroups(releases).map((g) => [g.label, g.releases.map((r) => r.id)]));
  assert.deepEqual(groups, [['Albums', ['2', '5']], ['Singles and EPs', ['1', '3']], ['Compilations', ['4']]]);
  assert.deepEqual(releases.map((r) => c.releaseLine(r)), ['2020 · Single', '2021 · Album', 'EP', '2019 · Compilation', 'Album']);
  assert.deepEqual([...c.initialSelection({ kind: 'podcast', requested: 'ep2' })], ['ep2']);
  assert.deepEqual([...c.initialSelection({ kind: 'album', requested: 'ep2' })], []);
});

test('downloads: source key, batch counts, progress and status lines', async () => {
  const m = await load('downloads/model.ts');
  for (const [key, service, kind] of [
    ['album:x', 'spotify', 'album'],
    ['apple:album:x', 'apple', 'album'],
    ['playlist:x', 'spotify', 'playlist'],
    ['artist:x', 'spotify', 'artist'],
    ['track:x', 'spotify', 'song'],
    ['search:northern lights', 'spotify', 'searchKind'],
    ['podcast:x', 'spotify', 'podcast'],
    ['apple:track:x', 'apple', 'song'],
    ['show:x', null, null],
    ['apple:station:x', null, null],
    [null, null, null],
  ]) assert.deepEqual({ ...m.sourceInfo(key) }, { service, kind }, String(key));

  const batch = (counts, extra = {}) => ({ id: 'b', title: 'B', total: Object.values(counts).reduce((a, b) => a + b, 0), counts, ...extra });
  // One done, one downloading at 50 %, one encoding, one waiting: (1 + 0.45 + 0.95 + 0) / 4.
  const sixty = batch({ done: 1, downloading: 1, encoding: 1, queued: 1 }, { downloadingProgress: 50, done: false });
  assert.equal(m.progressPercent(sixty), 60);
  assert.ok(Math.abs(m.batchProgress(sixty) - 0.6) < 1e-9);
  assert.equal(m.batchProgress(batch({ skipped: 3 })), 1, 'no counted items');
  assert.equal(m.batchProgress(batch({ failed: 1, cancelled: 1, skipped: 5 })), 1);
  assert.deepEqual({ ...m.sidebarStatus(sixty) }, { text: 'Downloading 1 of 4', warning: false });

  const done = (counts) => batch(counts, { done: true });
  for (const [counts, text, warning] of [
    [{ skipped: 10 }, '0 songs', false],
    [{ cancelled: 3 }, 'Cancelled', false],
    [{ done: 1, cancelled: 2 }, '1 song · 2 cancelled', false],
    [{ done: 4, failed: 1, skipped: 2 }, '4 songs · 1 failed', true],
    [{ failed: 2, cancelled: 1 }, 'Cancelled', true],
    [{ done: 2, failed: 1, cancelled: 1 }, '2 songs · 1 failed · 1 cancelled', true],
  ]) assert.deepEqual({ ...m.sidebarStatus(done(counts)) }, { text, warning }, JSON.stringify(counts));

  assert.equal(m.countsLine(done({ skipped: 10 })), '0 of 0 downloaded · 10 already here');
  assert.equal(m.countsLine(done({ done: 3, failed: 1, cancelled: 2, skipped: 1 })), '3 of 6 downloaded · 1 failed · 2 cancelled · 1 already here');
  assert.equal(m.hasRetryable(done({ done: 3 })), false);
  assert.equal(m.hasRetryable(done({ done: 3, cancelled: 1 })), true);
});

test('downloads: item status and subtitle, candidates, reveal rules', async () => {
  const m = await load('downloads/model.ts');
  const track = { id: 't', title: 'Song', album: 'Quiet Harbour', artists: [{ name: 'A' }, { name: 'B' }] };
  const item = (state, extra = {}) => ({ key: 'b:t', batchId: 'b', track, state, progress: 0, ...extra });
  assert.equal(m.itemStatus(item('downloading', { progress: 42, speed: '1.2MiB/s' })), '42% · 1.2MiB/s');
  assert.equal(m.itemStatus(item('downloading', { progress: 7 })), '7%');
  assert.equal(m.itemStatus(item('failed', { error: 'No matching recording was found.' })), 'Failed');
  for (const [state, word] of [['queued', 'Waiting'], ['matching', 'Finding'], ['encoding', 'Encoding'], ['done', 'Done'], ['skipped', 'Have it'], ['cancelled', 'Cancelled']])
    assert.equal(m.itemStatus(item(state)), word);
  assert.equal(m.itemSubtitle(item('failed', { error: 'Nope' })), 'Nope');
  assert.equal(m.itemSubtitle(item('done', { subfolder: '2021 - Quiet Harbour' })), 'Quiet Harbour');
  assert.equal(m.itemSubtitle(item('done')), 'A, B');
  const candidates = [{ url: 'u', title: 'C', artists: ['X'], duration: 241 }];
  assert.equal(m.candidatesOf(item('failed', { candidates })).length, 1);
  assert.equal(m.candidatesOf(item('queued', { candidates })).length, 0, 'only a failed item offers them');
  const b = { id: 'b', title: 'B', total: 1, counts: { failed: 1 } };
  assert.equal(m.canReveal(b, [item('failed')]), false);
  assert.equal(m.canReveal(b, [item('done', { path: '/m/a.mp3' })]), true);
  assert.equal(m.canReveal({ ...b, folder: '/m/B' }, []), true);
});

test('downloads: the folder of a file and the rows in view', async () => {
  const r = await load('downloads/reveal.ts');
  assert.equal(r.folderOf('/m/Album/01 Song.mp3'), '/m/Album');
  assert.equal(r.folderOf('C:\\Music\\Album\\a.mp3'), 'C:\\Music\\Album');
  assert.equal(r.folderOf('a.mp3'), '');
  const v = await load('downloads/rows.ts');
  const H = v.ROW_HEIGHT;
  // 2 000 rows, the table 300 px down, a 600 px window scrolled to row 1000.
  const at = v.visibleRange(300 + 1000 * H, 600, 300, 2000, -1, 0);
  assert.ok(at.first <= 1000 && at.first >= 1000 - 10, JSON.stringify(at));
  assert.ok(at.last >= 1000 + Math.ceil(600 / H) && at.last - at.first < 40, JSON.stringify(at));
  assert.deepEqual({ ...v.visibleRange(0, 600, 300, 5, -1, 0) }, { first: 0, last: 5 });
  // An open candidate list of 200 px under row 10 pushes the later rows down.
  const below = v.visibleRange(300 + 20 * H + 200, 10, 300, 2000, 10, 200);
  assert.ok(below.first <= 20 && below.last >= 21, JSON.stringify(below));
});

test('the queue model patches its copy: unchanged records stay the same objects', async () => {
  const q = await load('shared/queue.ts');
  const items = [0, 1, 2, 3].map((i) => ({ key: `b:t${i}`, batchId: 'b', index: i, state: 'queued', track: { id: `t${i}`, title: `T${i}` } }));
  const fresh = { ...items[2], state: 'downloading', progress: 40 };
  const patched = q.mergeItems(items, [fresh]);
  assert.equal(patched.length, 4);
  assert.equal(patched[2], fresh);
  for (const i of [0, 1, 3]) assert.equal(patched[i], items[i], `row ${i} is untouched`);
  assert.equal(q.mergeItems(items, []), items, 'no change, same list');
  // A new item (enqueued again) goes to its place by index.
  const added = q.mergeItems(items, [{ key: 'b:t9', batchId: 'b', index: 1.5, state: 'queued', track: { id: 't9' } }]);
  assert.deepEqual(added.map((x) => x.key), ['b:t0', 'b:t1', 'b:t9', 'b:t2', 'b:t3']);

  const batches = [
    { id: 'new', createdAt: 30, title: 'N', total: 1, counts: {} },
    { id: 'old', createdAt: 10, title: 'O', total: 1, counts: {} },
  ];
  const renewed = q.mergeBatches(batches, [{ id: 'old', createdAt: 40, title: 'O', total: 1, counts: {} }]);
  assert.deepEqual(renewed.map((b) => b.id), ['old', 'new'], 'enqueued again: newest first');
  assert.equal(renewed[1], batches[0]);
  const more = q.mergeBatches(batches, [{ id: 'mid', createdAt: 20, title: 'M', total: 0, counts: {} }]);
  assert.deepEqual(more.map((b) => b.id), ['new', 'mid', 'old']);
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
    // A copy that cannot install, and `kelvora serve`: nothing is downloaded, the footer says where it comes from.
    [
      state({ available: '0.3.0', availableFrom: 'system' }),
      { text: 'Kelvora 0.3.0 is available from your system’s software updates.', button: false, disabled: false },
    ],
    [
      state({ available: '0.3.0', availableFrom: 'window' }),
      { text: 'Kelvora 0.3.0 is available: the Kelvora window installs it.', button: false, disabled: false },
    ],
  ];
  for (const [s, want] of footer) assert.deepEqual({ ...u.footerStatus(s) }, want, JSON.stringify(s));
  const ready = state({ ready: '0.3.0' });
  assert.deepEqual({ ...u.noteButton(ready, true) }, { text: 'Restart after downloads finish', disabled: true });
  assert.deepEqual({ ...u.noteButton(ready, false) }, { text: 'Restart to update', disabled: false });
  assert.deepEqual({ ...u.noteButton({ ...ready, installing: true }, false) }, { text: 'Updating…', disabled: true });
});

test('followed collections: the status line, the time since the last check, the link of a page', async () => {
  const m = await load('follows/model.ts');
  const hour = 3600000;
  const follow = (over) => ({ key: 'playlist:x', kind: 'playlist', title: 'Summer Mix', checking: false, lastCheck: null, ...over });
  const check = (over) => ({ at: 0, found: 0, failed: 0, moved: 0, error: null, batchId: null, ...over });
  const cases = [
    [follow({}), 'Not checked yet', false],
    [follow({ checking: true, lastCheck: check({ error: 'x' }) }), 'Checking…', false],
    [follow({ lastCheck: check({ error: 'Spotify answered HTTP 503.' }) }), 'Couldn’t check: Spotify answered HTTP 503.', true],
    [follow({ lastCheck: check({ found: 3 }) }), '3 new', false],
    [follow({ lastCheck: check({ found: 3, failed: 1 }) }), '1 couldn’t be downloaded', true],
    [follow({ lastCheck: check({ at: 0 }) }), 'Checked 2 h ago', false],
  ];
  for (const [f, text, warning] of cases) assert.deepEqual({ ...m.statusLine(f, 2 * hour + 5 * 60000) }, { text, warning }, text);
  for (const [ms, text] of [
    [30000, 'just now'],
    [5 * 60000, '5 min ago'],
    [59 * 60000, '59 min ago'],
    [hour, '1 h ago'],
    [23 * hour + 59 * 60000, '23 h ago'],
    [49 * hour, '2 d ago'],
    [-5000, 'just now'],
  ])
    assert.equal(m.agoText(0, ms), text, String(ms));
  const page = (kind, key) => ({ kind, key, title: 'T' });
  assert.equal(m.linkOfPage(page('album', 'album:abc')), 'https://open.spotify.com/album/abc');
  assert.equal(m.linkOfPage(page('playlist', 'playlist:p1')), 'https://open.spotify.com/playlist/p1');
  assert.equal(m.linkOfPage(page('album', 'apple:album:gb:123')), 'https://music.apple.com/gb/album/123');
  assert.equal(m.linkOfPage(page('podcast', 'podcast:77')), null, 'a show needs the link it was opened from');
  assert.equal(m.linkOfPage(page('podcast', 'podcast:77'), ' spotify:show:s1 '), 'spotify:show:s1');
  assert.equal(m.isFollowable(page('track', 'track:x')), false);
  assert.equal(m.isFollowable(page('search', 'search:x')), false);
  assert.equal(m.isFollowable(page('artist', 'artist:x')), true);
});

test('narrow tables give way column by column; tooltips stay inside the window; an episode page has its own key', async () => {
  const table = await load('collection/TrackTable.tsx');
  // [width, plays wanted, album wanted] → what is shown; the title keeps 180 px while it can.
  for (const [width, plays, album, expected] of [
    [1200, true, true, { plays: true, album: true }],
    [700, true, true, { plays: true, album: true }],
    [680, true, true, { plays: false, album: true }],
    [600, true, false, { plays: true, album: false }],
    [560, true, false, { plays: false, album: false }],
    [540, false, true, { plays: false, album: true }],
    [520, false, true, { plays: false, album: false }],
    [300, true, true, { plays: false, album: false }],
  ])
    assert.deepEqual({ ...table.columnsFor(width, plays, album) }, expected, `${width} px`);
  assert.equal(table.MIN_TITLE, 180);

  const tip = await load('shared/Tooltip.tsx');
  const at = (left, top, right, bottom) => ({ left, top, right, bottom });
  // Centred under its element; above it near the bottom; moved in from either side.
  assert.deepEqual({ ...tip.placeTooltip(at(100, 100, 140, 132), 80, 24, 1000, 800) }, { left: 80, top: 138 });
  assert.deepEqual({ ...tip.placeTooltip(at(100, 770, 140, 790), 80, 24, 1000, 800) }, { left: 80, top: 740 });
  assert.deepEqual({ ...tip.placeTooltip(at(960, 100, 996, 132), 120, 24, 1000, 800) }, { left: 872, top: 138 });
  assert.deepEqual({ ...tip.placeTooltip(at(0, 100, 20, 132), 120, 24, 1000, 800) }, { left: 8, top: 138 });

  const c = await load('collection/model.ts');
  const show = { kind: 'podcast', key: 'podcast:s1', title: 'Show' };
  assert.equal(c.viewKey(show), 'podcast:s1');
  assert.equal(c.viewKey({ ...show, requested: 'e2' }), 'podcast:s1#e2');
  assert.equal(c.viewKey({ kind: 'album', key: 'album:a1', requested: 'x' }), 'album:a1');
});
