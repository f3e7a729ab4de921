// The page's view of the download queue: a snapshot of the batches (with their counts) and,
// for the batches a screen shows, their items. The core's `queue` event says what changed
// (batch ids, item keys); the model then reads again only what it needs.
import { signal, type Signal } from '@preact/signals';
import * as native from '../native';
import type { BatchSummary, QueueItem } from '../types';

interface QueueEvent {
  version: number;
  batches: string[];
  items: string[];
  removed: boolean;
}

export const batches = signal<BatchSummary[]>([]);
export const queueBusy = signal(false);
const itemSignals = new Map<string, Signal<QueueItem[] | null>>();
const watchers = new Map<string, number>();

let reading = false;
let again = false;
let pendingBatches = new Set<string>();
let everything = true;

async function readSnapshot(): Promise<void> {
  if (reading) {
    again = true;
    return;
  }
  reading = true;
  try {
    do {
      again = false;
      const changed = pendingBatches;
      const all = everything;
      pendingBatches = new Set();
      everything = false;
      const snap = await native.invoke<{ version: number; busy: boolean; batches: BatchSummary[] }>('queue_snapshot');
      batches.value = snap.batches;
      queueBusy.value = snap.busy;
      for (const [id, items] of itemSignals) {
        if (!watchers.get(id)) continue;
        if (!all && !changed.has(id)) continue;
        if (!snap.batches.some((b) => b.id === id)) {
          items.value = [];
          continue;
        }
        items.value = await native.invoke<QueueItem[]>('batch_items', { batchId: id });
      }
    } while (again);
  } catch {
    // the next event reads again
  } finally {
    reading = false;
  }
}

function onQueueEvent(e: QueueEvent): void {
  for (const id of e.batches ?? []) pendingBatches.add(id);
  for (const key of e.items ?? []) pendingBatches.add(key.slice(0, key.indexOf(':')));
  if (e.removed) everything = true;
  void readSnapshot();
}

export async function startQueueModel(): Promise<void> {
  await native.listen('queue', onQueueEvent);
  everything = true;
  await readSnapshot();
}

/** The items of one batch, read while some screen watches it; call the answer to stop. */
export function watchBatch(batchId: string): { items: Signal<QueueItem[] | null>; stop: () => void } {
  let items = itemSignals.get(batchId);
  if (!items) itemSignals.set(batchId, (items = signal<QueueItem[] | null>(null)));
  watchers.set(batchId, (watchers.get(batchId) ?? 0) + 1);
  pendingBatches.add(batchId);
  void readSnapshot();
  return {
    items,
    stop: () => {
      const n = (watchers.get(batchId) ?? 1) - 1;
      if (n <= 0) {
        watchers.delete(batchId);
        itemSignals.delete(batchId);
      } else {
        watchers.set(batchId, n);
      }
    },
  };
}
