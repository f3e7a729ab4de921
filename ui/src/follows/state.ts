// The followed collections as the core reports them (`follows` event), and what the screens do
// with them: follow a page, check one now, open its folder, stop following.
import { signal } from '@preact/signals';
import * as native from '../native';
import { formatMessage } from '../strings';
import { openView, openedFrom, showNotice } from '../shared/state';
import type { Collection, Follow } from '../types';
import { linkOfPage } from './model';

export const follows = signal<Follow[]>([]);
/** Keys of pages whose follow request is on its way. */
export const pendingFollows = signal<ReadonlySet<string>>(new Set());
/** The follow whose "stop following" question is open. */
export const stopAsked = signal<Follow | null>(null);
/** The time the status lines count from; moves once a minute. */
export const now = signal(Date.now());

const report = (e: unknown) => showNotice(typeof e === 'string' ? e : String((e as Error)?.message ?? e));

export async function watchFollows(): Promise<void> {
  if (!native.hasHost) return;
  await Promise.all([
    native.listen('follows', (a: { follows?: Follow[] }) => (follows.value = a.follows ?? [])),
    // A click on the desktop notification of new songs shows their batch.
    native.listen('open-batch', (p: { batchId?: string }) => {
      if (p.batchId) openView({ kind: 'batch', batchId: p.batchId });
    }),
  ]);
  try {
    follows.value = (await native.invoke<{ follows: Follow[] }>('follows_list')).follows ?? [];
  } catch {
    // the list arrives with the next `follows` event
  }
  setInterval(() => (now.value = Date.now()), 60000);
}

export function followOf(page: Collection): Follow | undefined {
  return follows.value.find((f) => f.key === page.key);
}

export async function followPage(page: Collection): Promise<void> {
  const link = linkOfPage(page, openedFrom.get(page.key));
  if (!link || pendingFollows.value.has(page.key)) return;
  pendingFollows.value = new Set([...pendingFollows.value, page.key]);
  try {
    const f = await native.invoke<Follow>('follow_add', { link });
    if (!follows.value.some((x) => x.key === f.key)) follows.value = [...follows.value, { ...f, checking: true }];
    showNotice(formatMessage(f.kind === 'podcast' ? 'followStartedShow' : 'followStarted', { title: f.title, folder: f.folder }));
  } catch (e) {
    report(e);
  } finally {
    const left = new Set(pendingFollows.value);
    left.delete(page.key);
    pendingFollows.value = left;
  }
}

export function checkNow(f: Follow): void {
  follows.value = follows.value.map((x) => (x.key === f.key ? { ...x, checking: true } : x));
  native.invoke('follow_check', { key: f.key }).catch(report);
}

export function openFolder(f: Follow): void {
  native.invoke('shell_open', { path: f.folder }).catch(report);
}

/** Stops following; the files stay (the core never removes them). */
export async function stopFollowing(f: Follow): Promise<void> {
  try {
    await native.invoke('follow_remove', { key: f.key });
    follows.value = follows.value.filter((x) => x.key !== f.key);
    showNotice(formatMessage('followStopped', { title: f.title }));
  } catch (e) {
    report(e);
  }
}
