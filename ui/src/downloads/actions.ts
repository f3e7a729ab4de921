// What the downloads panel does with a batch: play it, its menu, and which batch is playing.
import { computed, effect, signal } from '@preact/signals';
import * as native from '../native';
import { playerState } from '../player/state';
import { showInFolderText, t } from '../strings';
import type { BatchSummary, QueueItem } from '../types';
import { batches } from '../shared/queue';
import { currentView, openView, showContextMenu, showNotice, type MenuItem } from '../shared/state';
import { canReveal, hasRetryable } from './model';
import { revealBatch } from './reveal';

const report = (e: unknown) => showNotice(typeof e === 'string' ? e : String((e as Error)?.message ?? e));

/** Plays the batch's items in batch order from the item `key` (else from the first). */
export function playBatch(batchId: string, key?: string): void {
  native.invoke('play_batch', key ? { batchId, key } : { batchId }).catch(report);
}

function queueCall(name: string, args: Record<string, unknown> = {}): Promise<void> {
  return native.invoke(name, args).then(
    () => undefined,
    (e) => report(e),
  );
}

export const retryFailed = (batchId: string) => void queueCall('retry_failed', { batchId });
export const retryItem = (key: string) => void queueCall('retry', { key });
export const pickCandidate = (key: string, candidate: unknown) => void queueCall('pick', { key, candidate });

/** The batch menu's entries, in order, with their enabled rules. */
export function batchMenu(b: BatchSummary, items: QueueItem[] | null): MenuItem[] {
  const list: MenuItem[] = [
    { label: t('play'), disabled: b.total === 0, run: () => playBatch(b.id) },
    { label: showInFolderText(), disabled: !canReveal(b, items), run: () => void revealBatch(b, items) },
  ];
  if (hasRetryable(b)) list.push({ label: t('retryFailed'), run: () => retryFailed(b.id) });
  if (!b.done) list.push({ label: t('cancel'), run: () => void queueCall('cancel_batch', { batchId: b.id }) });
  list.push({ separator: true });
  list.push({
    label: t('removeHistory'),
    danger: true,
    run: () => {
      const v = currentView.value;
      if (v.kind === 'batch' && v.batchId === b.id) openView({ kind: 'home' });
      void queueCall('remove_batch', { batchId: b.id });
    },
  });
  list.push({
    label: t('clearFinished'),
    disabled: !batches.value.some((x) => x.done),
    run: () => void queueCall('clear_finished'),
  });
  return list;
}

export function openBatchMenu(x: number, y: number, b: BatchSummary, items: QueueItem[] | null): void {
  showContextMenu(x, y, batchMenu(b, items));
}

// ---- the batch of the playing song -----------------------------------------------------------

/** The id of the batch the player's current entry belongs to; none when nothing plays from one. */
export const playingBatchId = signal<string | null>(null);
const batchIdsKey = computed(() => batches.value.map((b) => b.id).join(' '));
// The current entry's track id and file; the player's time ticking does not change it.
const currentSong = computed(() => {
  const c = playerState.value?.current;
  return c ? JSON.stringify([c.id, c.path ?? null]) : '';
});
let asked = 0;

effect(() => {
  const song = currentSong.value;
  void batchIdsKey.value; // asks again when batches come or go
  const request = ++asked;
  if (!song || !native.hasHost) {
    playingBatchId.value = null;
    return;
  }
  const [id, path] = JSON.parse(song) as [string, string | null];
  const args: Record<string, unknown> = { id };
  if (path) args.path = path;
  native
    .invoke<string | null>('batch_of_track', args)
    .then((id) => {
      if (request === asked) playingBatchId.value = id ?? null;
    })
    .catch(() => {
      if (request === asked) playingBatchId.value = null;
    });
});
