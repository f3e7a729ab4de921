// The page's copy of the download queue: the batches with their counts, and, for the batches a
// screen shows, their items. The core's `queue` event names what changed (batch ids, item keys,
// whether something was removed); the model asks the core for just those records
// (`queue_records`) and patches its copy, keeping every unchanged record as it was so the
// screens redraw only the rows that changed. Updates are applied at most every 250 ms: four a
// second keep the progress moving, and a long batch view with eight downloads stays light on
// the processor (bench/README.md).
import { batch, signal, type Signal } from '@preact/signals';
import * as native from '../native';
import type { BatchSummary, QueueItem } from '../types';

interface QueueEvent {
  version: number;
  batches: string[];
  items: string[];
  removed: boolean;
}

/** The batches, newest first. */
export const batches = signal<BatchSummary[]>([]);
export const queueBusy = signal(false);
/** Whether the batch list has been read once (before that, no batch is known to be gone). */
export const queueLoaded = signal(false);
/** The queue's version as last read. */
export const queueVersion = signal(0);

interface Watched {
  count: number;
  items: Signal<QueueItem[] | null>;
  /** A full read of the batch's items is due. */
  full: boolean;
  /** While the first read of the items is under way (they come a page at a time). */
  loading: Signal<boolean>;
}
const watched = new Map<string, Watched>();

const MIN_GAP_MS = 250;
const RETRY_AFTER_MS = 1000;
let snapshotDue = true;
const changedBatches = new Set<string>();
const changedItems = new Set<string>();
let running = false;
let timer: ReturnType<typeof setTimeout> | null = null;
let lastRun = 0;

const batchOfKey = (key: string) => key.slice(0, key.indexOf(':'));
const newestFirst = (a: BatchSummary, b: BatchSummary) => (b.createdAt ?? 0) - (a.createdAt ?? 0);
const byIndex = (a: QueueItem, b: QueueItem) => (a.index ?? 0) - (b.index ?? 0);

function schedule(): void {
  if (running || timer) return;
  const wait = Math.max(0, lastRun + MIN_GAP_MS - Date.now());
  timer = setTimeout(() => {
    timer = null;
    void run();
  }, wait);
}

function pendingWork(): boolean {
  if (snapshotDue || changedBatches.size > 0 || changedItems.size > 0) return true;
  for (const w of watched.values()) if (w.full) return true;
  return false;
}

async function run(): Promise<void> {
  running = true;
  lastRun = Date.now();
  try {
    await applyChanges();
  } catch {
    // Read everything again, a second later: what this run took may be half applied.
    snapshotDue = true;
    for (const w of watched.values()) w.full = true;
    lastRun = Date.now() + RETRY_AFTER_MS;
  } finally {
    running = false;
  }
  if (pendingWork()) schedule();
}

/** Replaces the records of `list` whose id is in `fresh` and adds the new ones; the rest stay the same objects. */
export function mergeBatches(list: BatchSummary[], fresh: BatchSummary[]): BatchSummary[] {
  if (fresh.length === 0) return list;
  const byId = new Map(fresh.map((b) => [b.id, b]));
  let resort = false;
  const out = list.map((b) => {
    const f = byId.get(b.id);
    if (!f) return b;
    byId.delete(b.id);
    if (f.createdAt !== b.createdAt) resort = true;
    return f;
  });
  for (const f of byId.values()) {
    out.push(f);
    resort = true;
  }
  return resort ? out.sort(newestFirst) : out;
}

export function mergeItems(list: QueueItem[], fresh: QueueItem[]): QueueItem[] {
  if (fresh.length === 0) return list;
  const byKey = new Map(fresh.map((it) => [it.key, it]));
  let resort = false;
  const out = list.map((it) => {
    const f = byKey.get(it.key);
    if (!f) return it;
    byKey.delete(it.key);
    if (f.index !== it.index) resort = true;
    return f;
  });
  for (const f of byKey.values()) {
    out.push(f);
    resort = true;
  }
  return resort ? out.sort(byIndex) : out;
}

async function applyChanges(): Promise<void> {
  const wantSnapshot = snapshotDue;
  const ids = [...changedBatches];
  const keys = [...changedItems];
  const full = [...watched].filter(([, w]) => w.full).map(([id]) => id);
  snapshotDue = false;
  changedBatches.clear();
  changedItems.clear();
  for (const id of full) watched.get(id)!.full = false;

  // Item keys of batches that no screen shows are left to the batch summaries.
  const wantedKeys = keys.filter((k) => {
    const w = watched.get(batchOfKey(k));
    return w && !w.full && !full.includes(batchOfKey(k));
  });
  const batchIds = [...new Set([...ids, ...keys.map(batchOfKey)])];

  let snap: { version: number; busy: boolean; batches: BatchSummary[] } | null = null;
  let records: { version: number; batches: BatchSummary[]; items: QueueItem[] } | null = null;
  if (wantSnapshot) snap = await native.invoke('queue_snapshot');
  const recordIds = wantSnapshot ? [] : batchIds;
  if (recordIds.length > 0 || wantedKeys.length > 0) records = await native.invoke('queue_records', { batches: recordIds, items: wantedKeys });

  batch(() => {
    if (snap) {
      batches.value = snap.batches;
      queueLoaded.value = true;
      queueBusy.value = snap.busy;
      queueVersion.value = Math.max(queueVersion.value, snap.version);
    }
    if (records) {
      // A named batch that is not answered was removed.
      const answered = new Set(records.batches.map((b) => b.id));
      const gone = new Set(recordIds.filter((id) => !answered.has(id)));
      let list = snap ? batches.value : mergeBatches(batches.value, records.batches);
      if (!snap && gone.size > 0) list = list.filter((b) => !gone.has(b.id));
      batches.value = list;
      queueBusy.value = list.some((b) => !b.done);
      queueVersion.value = Math.max(queueVersion.value, records.version);
      const perBatch = new Map<string, QueueItem[]>();
      for (const it of records.items) {
        const l = perBatch.get(it.batchId) ?? [];
        l.push(it);
        perBatch.set(it.batchId, l);
      }
      for (const [id, fresh] of perBatch) {
        const w = watched.get(id);
        if (w?.items.value) w.items.value = mergeItems(w.items.value, fresh);
      }
    }
  });
  for (const id of full) {
    const w = watched.get(id);
    if (w) await readWhole(id, w);
  }
  // Items of a batch that is no longer there are gone too.
  batch(() => {
    const present = new Set(batches.value.map((b) => b.id));
    for (const [id, w] of watched) if (!present.has(id) && w.items.value && w.items.value.length > 0) w.items.value = [];
  });
}

/** Pages of a whole read: a small first one, so a long batch's first rows come at once. */
const FIRST_PAGE = 100;
const PAGE = 1000;

/**
 * Reads all the items of a watched batch, a page at a time. On the first read every page is
 * shown as it arrives; a read again (after a reconnection) replaces the list once complete.
 */
async function readWhole(id: string, w: Watched): Promise<void> {
  const first = w.items.value === null;
  if (first) w.loading.value = true;
  let list: QueueItem[] = [];
  try {
    for (let offset = 0; ; ) {
      const limit = offset === 0 ? FIRST_PAGE : PAGE;
      const page = await native.invoke<QueueItem[]>('batch_items', { batchId: id, offset, limit });
      if (watched.get(id) !== w) return;
      list = list.concat(page);
      offset += page.length;
      if (first) w.items.value = list;
      if (page.length < limit) break;
    }
    w.items.value = list;
  } finally {
    if (first) w.loading.value = false;
  }
}

function onQueueEvent(e: QueueEvent): void {
  for (const id of e.batches ?? []) changedBatches.add(id);
  for (const key of e.items ?? []) changedItems.add(key);
  if (e.removed) snapshotDue = true;
  schedule();
}

/** Reads everything again: after a reconnection the events sent meanwhile are lost. */
function readAll(): void {
  snapshotDue = true;
  for (const w of watched.values()) w.full = true;
  schedule();
}

export async function startQueueModel(): Promise<void> {
  native.onReconnect(readAll);
  await native.listen('queue', onQueueEvent);
  snapshotDue = true;
  schedule();
}

/** The items of one batch, kept up to date while some screen watches it; call `stop` to end. */
export function watchBatch(batchId: string): { items: Signal<QueueItem[] | null>; loading: Signal<boolean>; stop: () => void } {
  let w = watched.get(batchId);
  if (!w) {
    w = { count: 0, items: signal<QueueItem[] | null>(null), full: true, loading: signal(false) };
    watched.set(batchId, w);
    schedule();
  }
  w.count++;
  const mine = w;
  return {
    items: mine.items,
    loading: mine.loading,
    stop: () => {
      mine.count--;
      if (mine.count <= 0 && watched.get(batchId) === mine) watched.delete(batchId);
    },
  };
}
