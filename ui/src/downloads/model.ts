// What the downloads panel shows of a batch and its items, worked out from the queue's records:
// the service and kind read from a batch's source key, its counts, progress and status lines,
// and the status text of one item. Plain functions, so they are tested on their own.
import { formatCount } from '../format';
import { formatMessage, stateWord, t, type TextKey } from '../strings';
import type { BatchSummary, QueueItem } from '../types';

export type Service = 'spotify' | 'apple';

export interface SourceInfo {
  service: Service | null;
  /** The text key of the kind word. */
  kind: TextKey | null;
}

const kindWords: Record<string, TextKey> = {
  album: 'album',
  playlist: 'playlist',
  artist: 'artist',
  track: 'song',
  search: 'searchKind',
  podcast: 'podcast',
};

/** "apple:album:…" → Apple Music, Album; "playlist:…" → Spotify, Playlist; anything else → none. */
export function sourceInfo(source: string | null | undefined): SourceInfo {
  if (!source) return { service: null, kind: null };
  const parts = source.split(':');
  const apple = parts[0] === 'apple';
  const kind = kindWords[(apple ? parts[1] : parts[0]) ?? ''];
  if (!kind) return { service: null, kind: null };
  return { service: apple ? 'apple' : 'spotify', kind };
}

export interface BatchCounts {
  /** Items that are not skipped. */
  counted: number;
  done: number;
  failed: number;
  cancelled: number;
  skipped: number;
}

export function batchCounts(b: BatchSummary): BatchCounts {
  const c = b.counts ?? {};
  const skipped = c.skipped ?? 0;
  return { counted: b.total - skipped, done: c.done ?? 0, failed: c.failed ?? 0, cancelled: c.cancelled ?? 0, skipped };
}

/**
 * The batch's progress from 0 to 1: the mean weight of its counted items (finished ones 1, a
 * downloading one 0.9 × its progress, an encoding one 0.95, waiting ones 0); 1 with none.
 */
export function batchProgress(b: BatchSummary): number {
  const n = batchCounts(b);
  if (n.counted <= 0) return 1;
  const c = b.counts ?? {};
  const sum =
    n.done + n.failed + n.cancelled + (0.9 * ((b.downloadingProgress as number | undefined) ?? 0)) / 100 + 0.95 * (c.encoding ?? 0);
  return Math.min(1, sum / n.counted);
}

/** The bar's width in whole percent. */
export const progressPercent = (b: BatchSummary) => Math.round(batchProgress(b) * 100);

/** The sidebar's status text, and whether it shows in the warning colour. */
export function sidebarStatus(b: BatchSummary): { text: string; warning: boolean } {
  const n = batchCounts(b);
  if (!b.done) return { text: formatMessage('downloadingOf', { done: formatCount(n.done), total: formatCount(n.counted) }), warning: false };
  if (n.done === 0 && n.cancelled > 0) return { text: t('cancelled'), warning: n.failed > 0 };
  const parts = [n.done === 1 ? t('songCount') : formatMessage('songsCount', { n: formatCount(n.done) })];
  if (n.failed > 0) parts.push(formatMessage('failedCount', { n: formatCount(n.failed) }));
  if (n.cancelled > 0) parts.push(formatMessage('cancelledCount', { n: formatCount(n.cancelled) }));
  return { text: parts.join(' · '), warning: n.failed > 0 };
}

/** The batch view's counts line: "3 of 8 downloaded · 1 failed · 2 already here". */
export function countsLine(b: BatchSummary): string {
  const n = batchCounts(b);
  const parts = [formatMessage('doneOf', { done: formatCount(n.done), total: formatCount(n.counted) })];
  if (n.failed > 0) parts.push(formatMessage('failedCount', { n: formatCount(n.failed) }));
  if (n.cancelled > 0) parts.push(formatMessage('cancelledCount', { n: formatCount(n.cancelled) }));
  if (n.skipped > 0) parts.push(formatMessage('skippedCount', { n: formatCount(n.skipped) }));
  return parts.join(' · ');
}

/** An item's status text: "42% · 1.2MiB/s" while downloading, "Failed", else its state word. */
export function itemStatus(it: QueueItem): string {
  if (it.state === 'downloading') return `${Math.round(it.progress ?? 0)}%${it.speed ? ` · ${it.speed}` : ''}`;
  if (it.state === 'failed') return t('failedShort');
  return stateWord(it.state);
}

/** The line under an item's title: its error, else its album (discography), else its artists. */
export function itemSubtitle(it: QueueItem): string {
  if (it.state === 'failed' && it.error) return it.error;
  if (it.subfolder && it.track.album) return it.track.album;
  return (it.track.artists ?? []).map((a) => a.name).join(', ');
}

export interface Candidate {
  url: string;
  title: string;
  artists?: string[];
  duration?: number | null;
  [key: string]: unknown;
}

/** The candidates of a failed item that has some; none otherwise. */
export function candidatesOf(it: QueueItem): Candidate[] {
  if (it.state !== 'failed' || !Array.isArray(it.candidates)) return [];
  return it.candidates as Candidate[];
}

/** Whether any item has a file or the batch has a folder (the "Show in Finder" rule). */
export function canReveal(b: BatchSummary, items: QueueItem[] | null): boolean {
  if (b.folder) return true;
  if (items) return items.some((it) => !!it.path);
  const c = b.counts ?? {};
  return (c.done ?? 0) + (c.skipped ?? 0) > 0;
}

/** Whether the batch menu and the view offer "Retry failed". */
export function hasRetryable(b: BatchSummary): boolean {
  const n = batchCounts(b);
  return n.failed + n.cancelled > 0;
}
