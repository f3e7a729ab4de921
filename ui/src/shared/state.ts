// The frame's state: settings, the history of views, the search, toasts, the context menu and
// the window's flags. Everything here lives as long as the page.
import { batch, computed, signal } from '@preact/signals';
import * as native from '../native';
import { formatCount } from '../format';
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
  // The window hands the record over with the document: the first frame is drawn with it.
  const given = native.startRecord()?.settings;
  const handed = !!given && typeof given === 'object' && !settings.value;
  if (handed) {
    settings.value = given as Settings;
    performance.mark('kelvora-settings'); // read by bench/run_window.sh
  }
  // The listener is in place at once; the event stream may still be opening meanwhile.
  const [record] = await Promise.all([
    native.invoke<Settings>('settings_get'),
    native.listen('settings', (r: Settings) => (settings.value = r)),
  ]);
  // The same record again would draw the whole frame again for nothing.
  if (JSON.stringify(record) !== JSON.stringify(settings.value)) settings.value = record;
  if (!handed) performance.mark('kelvora-settings');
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

/** Shows or hides the sidebar: in a narrow window over the views, else by its setting. */
export function toggleSidebar(): void {
  if (narrowWindow.value) sidebarOverlay.value = !sidebarOverlay.value;
  else void updateSettings({ sidebar: !settings.value?.sidebar });
}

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

let searchRequest = 0;

// ---- views --------------------------------------------------------------------------------

/**
 * One view of the history. A `page` keeps the text it was resolved from (`input`), so that it
 * can be resolved again when the browser reloads the page; until then `page` is null.
 */
export type ViewEntry = { kind: 'home' } | { kind: 'page'; page: Collection | null; input?: string } | { kind: 'batch'; batchId: string };

export const history = signal<{ entries: ViewEntry[]; index: number }>({ entries: [{ kind: 'home' }], index: 0 });
export const currentView = computed(() => history.value.entries[history.value.index]);
export const canGoBack = computed(() => history.value.index > 0);
export const canGoForward = computed(() => history.value.index < history.value.entries.length - 1);

export const drawerOpen = signal(false);
export const nowPlayingOpen = signal(false);

/** Below this width the sidebar does not take room beside the views: it opens over them. */
export const NARROW_WIDTH = 900;
const narrowQuery = window.matchMedia?.(`(max-width: ${NARROW_WIDTH - 1}px)`);
/** The window is narrower than NARROW_WIDTH. */
export const narrowWindow = signal(!!narrowQuery?.matches);
narrowQuery?.addEventListener?.('change', () => {
  narrowWindow.value = narrowQuery.matches;
  sidebarOverlay.value = false;
});
/** In a narrow window: the sidebar is open over the views (the `sidebar` setting is for wide ones). */
export const sidebarOverlay = signal(false);
/** Whether the sidebar is shown, beside the views or over them. */
export const sidebarShown = computed(() => (narrowWindow.value ? sidebarOverlay.value : settings.value?.sidebar ?? true));

/**
 * Where each entry of the history was scrolled to when it was left (the view area reads and
 * restores it); a new entry starts at the top.
 */
const scrollTops: number[] = [0];
let readScroll: () => number = () => 0;
/** The view area tells how far it is scrolled. */
export function setScrollReader(read: () => number): void {
  readScroll = read;
}
/** The scroll position to restore for the entry shown. */
export const scrollTarget = signal<{ index: number; top: number; seq: number }>({ index: 0, top: 0, seq: 0 });
let scrollSeq = 0;

function sameJson(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => sameJson((a as any)[k], (b as any)[k]));
}

/** Two entries show the same thing (a page compares its whole collection, not the text typed). */
function sameView(a: ViewEntry, b: ViewEntry): boolean {
  if (a.kind === 'page' && b.kind === 'page') return a.page !== null && sameJson(a.page, b.page);
  return sameJson(a, b);
}

// In a browser (under `kelvora serve`) the views are the browser's own history entries: its
// Back and Forward move between them, and a reload shows the same view again. Each browser
// entry carries its index; the list of views, in a form that can be resolved again, is kept in
// the session's storage.
const browserHistory = !native.inApp;
const ROUTES_KEY = 'kelvora-views';

type Route = { kind: 'home' } | { kind: 'page'; input?: string } | { kind: 'batch'; batchId: string };

function routeOf(e: ViewEntry): Route {
  return e.kind === 'page' ? { kind: 'page', input: e.input } : e;
}

function saveRoutes(): void {
  if (!browserHistory) return;
  try {
    sessionStorage.setItem(ROUTES_KEY, JSON.stringify({ routes: history.value.entries.map(routeOf), scrollTops }));
  } catch {
    // storage off: a reload starts at home
  }
}

function show(index: number, top: number): void {
  batch(() => {
    history.value = { ...history.value, index };
    drawerOpen.value = false;
    sidebarOverlay.value = false;
    scrollTarget.value = { index, top, seq: ++scrollSeq };
  });
  const entry = history.value.entries[index];
  if (entry?.kind === 'page' && entry.page === null) void reopen(index);
}

/** Resolves again the page of an entry restored after a reload. */
async function reopen(index: number): Promise<void> {
  const entry = history.value.entries[index];
  if (entry?.kind !== 'page' || !entry.input) return;
  const request = ++searchRequest;
  batch(() => {
    searchBusy.value = true;
    searchError.value = null;
  });
  try {
    const page = await native.invoke<Collection>('resolve', { text: entry.input });
    const h = history.value;
    if (h.entries[index] !== entry) return;
    const entries = h.entries.slice();
    entries[index] = { ...entry, page };
    history.value = { ...h, entries };
    scrollTarget.value = { ...scrollTarget.value, seq: ++scrollSeq };
  } catch (e) {
    if (request === searchRequest) searchError.value = (typeof e === 'string' ? e : (e as Error)?.message) || t('network');
  } finally {
    if (request === searchRequest) searchBusy.value = false;
  }
}

/** Opens a view: a search still on its way then no longer opens its page when it answers. */
export function openView(entry: ViewEntry): void {
  dropPendingSearch();
  openEntry(entry);
}

// A search the person moved away from (by opening or going back to another view) ends quietly.
function dropPendingSearch(): void {
  ++searchRequest;
  searchBusy.value = false;
}

function openEntry(entry: ViewEntry): void {
  const h = history.value;
  scrollTops[h.index] = readScroll();
  if (sameView(h.entries[h.index], entry)) {
    batch(() => {
      drawerOpen.value = false;
      sidebarOverlay.value = false;
      scrollTarget.value = { index: h.index, top: 0, seq: ++scrollSeq };
    });
    return;
  }
  const entries = [...h.entries.slice(0, h.index + 1), entry];
  const index = entries.length - 1;
  scrollTops.length = index;
  scrollTops[index] = 0;
  batch(() => {
    history.value = { entries, index };
    drawerOpen.value = false;
    sidebarOverlay.value = false;
    scrollTarget.value = { index, top: 0, seq: ++scrollSeq };
  });
  if (browserHistory) window.history.pushState({ kelvora: index }, '');
  saveRoutes();
}

/** Moves to the entry `index` of the history (the browser's history has already moved). */
function moveTo(index: number): void {
  const h = history.value;
  if (index < 0 || index >= h.entries.length || index === h.index) return;
  dropPendingSearch();
  scrollTops[h.index] = readScroll();
  saveRoutes();
  show(index, scrollTops[index] ?? 0);
}

export function goBack(): void {
  if (history.value.index <= 0) return;
  if (browserHistory) window.history.back();
  else moveTo(history.value.index - 1);
}

export function goForward(): void {
  const h = history.value;
  if (h.index >= h.entries.length - 1) return;
  if (browserHistory) window.history.forward();
  else moveTo(h.index + 1);
}

/**
 * Ties the views to the browser's history (under `kelvora serve`) and restores them after a
 * reload; answers whether it restored them.
 */
export function followBrowserHistory(): boolean {
  if (!browserHistory) return false;
  const state = window.history.state as { kelvora?: number } | null;
  let saved: { routes: Route[]; scrollTops: number[] } | null = null;
  try {
    saved = JSON.parse(sessionStorage.getItem(ROUTES_KEY) ?? 'null');
  } catch {
    saved = null;
  }
  const at = typeof state?.kelvora === 'number' ? state.kelvora : -1;
  if (saved && Array.isArray(saved.routes) && at >= 0 && at < saved.routes.length) {
    const entries: ViewEntry[] = saved.routes.map((r) => (r.kind === 'page' ? { kind: 'page', page: null, input: r.input } : r));
    scrollTops.length = 0;
    scrollTops.push(...entries.map((_, i) => saved!.scrollTops?.[i] ?? 0));
    history.value = { entries, index: 0 };
    show(at, scrollTops[at]);
  } else {
    window.history.replaceState({ kelvora: 0 }, '');
    saveRoutes();
  }
  window.addEventListener('popstate', (e) => {
    const index = (e.state as { kelvora?: number } | null)?.kelvora;
    moveTo(typeof index === 'number' ? index : 0);
  });
  return at >= 0 && history.value.index === at;
}

// ---- search -------------------------------------------------------------------------------

export const searchText = signal('');
/** The text each page was last opened from, by the page's key (following a page needs its link). */
export const openedFrom = new Map<string, string>();
export const searchBusy = signal(false);
export const searchError = signal<string | null>(null);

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
    if (request === searchRequest) openEntry({ kind: 'page', page, input: text });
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
    showNotice(formatMessage('queued', { n: formatCount(answer.queued) }));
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

/**
 * Where a menu opened by this event goes: at the pointer, or, for a button pressed from the
 * keyboard (a click without a pointer) or the menu key, under the element.
 */
export function menuPoint(e: MouseEvent | KeyboardEvent): { x: number; y: number } {
  if (e instanceof MouseEvent && e.detail > 0 && (e.clientX !== 0 || e.clientY !== 0)) return { x: e.clientX, y: e.clientY };
  const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
  return { x: r.left, y: r.bottom + 4 };
}

export function closeContextMenu(): void {
  menu.value = null;
}

// ---- player -------------------------------------------------------------------------------

export function togglePlayback(): void {
  native.invoke('player_toggle').catch((e) => showNotice(String(e)));
}
