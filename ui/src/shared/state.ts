// The frame's state: settings, the history of views, the search, toasts, the context menu and
// the window's flags. Everything here lives as long as the page.
import { batch, computed, signal } from '@preact/signals';
import * as native from '../native';
import { formatMessage, t } from '../strings';
import type { Collection, EngineState, EnqueueAnswer, Settings, Track } from '../types';

// ---- settings -----------------------------------------------------------------------------

export const settings = signal<Settings | null>(null);

export async function loadSettings(): Promise<void> {
  if (!native.hasHost) {
    // A preview without a host: the defaults, so the screens can load.
    settings.value = { downloadDir: '/browser/Music', format: 'mp3', concurrency: 3, lyrics: true, theme: 'dark', sidebar: true };
    return;
  }
  // The listener is in place at once; the event stream may still be opening meanwhile.
  const [record] = await Promise.all([
    native.invoke<Settings>('settings_get'),
    native.listen('settings', (r: Settings) => (settings.value = r)),
  ]);
  settings.value = record;
}

export async function updateSettings(change: Partial<Settings>): Promise<void> {
  // Shown at once; the core's answer (and its `settings` event) confirms it.
  if (settings.value) settings.value = { ...settings.value, ...change };
  try {
    settings.value = await native.invoke<Settings>('settings_update', { change });
  } catch (e) {
    showNotice(String(e));
    // A refused change is taken back: the record shows what the core holds.
    try {
      settings.value = await native.invoke<Settings>('settings_get');
    } catch {
      // the optimistic value stays until the next `settings` event
    }
  }
}

export const toggleSidebar = () => updateSettings({ sidebar: !settings.value?.sidebar });

// ---- engine -------------------------------------------------------------------------------

export const engine = signal<EngineState | null>(null);

export async function watchEngine(): Promise<void> {
  await native.listen('engine', (s: EngineState) => (engine.value = s));
  try {
    engine.value = await native.invoke<EngineState>('engine_state');
  } catch {
    // an engine that cannot be read shows as missing until its first event
  }
}

export function ensureEngine(force = false): void {
  native.invoke('engine_ensure', { force }).catch(() => {
    // shown by the set-up screen through the engine state
  });
}

// ---- views --------------------------------------------------------------------------------

export type ViewEntry = { kind: 'home' } | { kind: 'page'; page: Collection } | { kind: 'batch'; batchId: string };

export const history = signal<{ entries: ViewEntry[]; index: number }>({ entries: [{ kind: 'home' }], index: 0 });
export const currentView = computed(() => history.value.entries[history.value.index]);
export const canGoBack = computed(() => history.value.index > 0);
export const canGoForward = computed(() => history.value.index < history.value.entries.length - 1);

export const drawerOpen = signal(false);
export const nowPlayingOpen = signal(false);
/** Bumped whenever the view area should scroll to its top. */
export const scrollTopRequest = signal(0);

function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => sameJson((a as any)[k], (b as any)[k]));
}

export function openView(entry: ViewEntry): void {
  batch(() => {
    const h = history.value;
    if (!sameJson(h.entries[h.index], entry)) {
      const entries = [...h.entries.slice(0, h.index + 1), entry];
      history.value = { entries, index: entries.length - 1 };
    }
    drawerOpen.value = false;
    scrollTopRequest.value++;
  });
}

export function goBack(): void {
  const h = history.value;
  if (h.index > 0) history.value = { ...h, index: h.index - 1 };
}

export function goForward(): void {
  const h = history.value;
  if (h.index < h.entries.length - 1) history.value = { ...h, index: h.index + 1 };
}

// ---- search -------------------------------------------------------------------------------

export const searchText = signal('');
/** The text each page was last opened from, by the page's key (following a page needs its link). */
export const openedFrom = new Map<string, string>();
export const searchBusy = signal(false);
export const searchError = signal<string | null>(null);
let searchRequest = 0;

export async function submitSearch(text: string): Promise<void> {
  if (!text.trim()) return;
  const request = ++searchRequest;
  batch(() => {
    searchBusy.value = true;
    searchError.value = null;
  });
  try {
    const page = await native.invoke<Collection>('resolve', { text });
    openedFrom.set(page.key, text.trim());
    if (request === searchRequest) openView({ kind: 'page', page });
  } catch (e) {
    // The core already words its failures for the screens ("That link isn’t supported" …).
    if (request === searchRequest) searchError.value = (typeof e === 'string' ? e : (e as Error)?.message) || t('network');
  } finally {
    if (request === searchRequest) searchBusy.value = false;
  }
}

// ---- enqueue ------------------------------------------------------------------------------

export interface Placement {
  order?: number;
  number?: number;
  subfolder?: string;
}

/** Hands chosen tracks of a page to the queue; the core decides the batch and the notice. */
export async function enqueueTracks(page: Collection, tracks: Track[], placements: Placement[] | null, force = false): Promise<void> {
  if (tracks.length === 0) return;
  let answer: EnqueueAnswer;
  try {
    answer = await native.invoke<EnqueueAnswer>('enqueue_tracks', { page, tracks, placements, force });
  } catch (e) {
    showNotice(String(e));
    return;
  }
  const notice = answer.notice;
  if (!notice) return;
  if (notice.key === 'alreadyAll') {
    showNotice(t('alreadyAll'), { label: t('again'), run: () => void enqueueTracks(page, tracks, placements, true) });
  } else {
    showNotice(formatMessage('queued', { n: answer.queued }));
  }
}

// ---- toasts -------------------------------------------------------------------------------

export interface ToastAction {
  label: string;
  run: () => void;
}
export interface Toast {
  id: number;
  message: string;
  action?: ToastAction;
}

export const toasts = signal<Toast[]>([]);
let toastId = 0;
export const TOAST_MS = 5000;

export function dismissToast(id: number): void {
  toasts.value = toasts.value.filter((x) => x.id !== id);
}

export function showNotice(message: string, action?: ToastAction): void {
  const toast: Toast = { id: ++toastId, message, action };
  toasts.value = [...toasts.value.slice(-2), toast];
  setTimeout(() => dismissToast(toast.id), TOAST_MS);
}

// ---- context menu -------------------------------------------------------------------------

export type MenuItem =
  | { separator: true }
  | { separator?: false; label: string; icon?: string; disabled?: boolean; danger?: boolean; run: () => void };

export const menu = signal<{ x: number; y: number; items: MenuItem[] } | null>(null);

export function showContextMenu(x: number, y: number, items: MenuItem[]): void {
  menu.value = { x, y, items };
}

export function closeContextMenu(): void {
  menu.value = null;
}

// ---- player -------------------------------------------------------------------------------

export function togglePlayback(): void {
  native.invoke('player_toggle').catch((e) => showNotice(String(e)));
}
