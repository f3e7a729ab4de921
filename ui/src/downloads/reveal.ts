// Showing downloaded files in the system's file manager. Problems are raised as notices; the
// shell shows them as toasts.
import * as native from '../native';
import { formatMessage, t } from '../strings';
import type { BatchSummary, QueueItem } from '../types';

type NoticeListener = (message: string) => void;
const listeners = new Set<NoticeListener>();

/** Hears every notice the reveal operations raise; call the answer to stop. */
export function onNotice(listener: NoticeListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function notice(message: string): void {
  for (const l of [...listeners]) l(message);
}

const messageOf = (e: unknown) => (typeof e === 'string' ? e : ((e as Error)?.message ?? String(e)));
const failed = (e: unknown) => notice(formatMessage('revealFailed', { message: messageOf(e) }));

/** The folder part of a path: up to its last "/" or "\"; '' when it has none. */
export function folderOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i > 0 ? path.slice(0, i) : i === 0 ? path.slice(0, 1) : '';
}

async function revealFileOrThrow(path: string): Promise<void> {
  if (await native.exists(path)) {
    await native.invoke('shell_reveal', { path });
    return;
  }
  notice(t('fileGone'));
  const folder = folderOf(path);
  if (folder && (await native.exists(folder))) await native.invoke('shell_open', { path: folder });
}

/** Shows the file selected in its folder; a missing file says so and opens its folder. */
export async function revealFile(path: string): Promise<void> {
  try {
    await revealFileOrThrow(path);
  } catch (e) {
    failed(e);
  }
}

/** Opens the batch's folder (made when missing), else shows the file of its first item that has one. */
export async function revealBatch(b: BatchSummary, items: QueueItem[] | null): Promise<void> {
  try {
    if (b.folder) {
      if (!(await native.exists(b.folder))) await native.makeDir(b.folder);
      await native.invoke('shell_open', { path: b.folder });
      return;
    }
    const list = items ?? (await native.invoke<QueueItem[]>('batch_items', { batchId: b.id }));
    const first = list.find((it) => !!it.path);
    if (first?.path) await revealFileOrThrow(first.path);
    else notice(t('fileGone'));
  } catch (e) {
    failed(e);
  }
}
