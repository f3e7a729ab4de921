// The only place where the page talks to its host. Three transports carry the same command
// table and events:
//  - the desktop window: WebKit script messages with replies, events through __kelvoraEvent;
//  - `kelvora serve`: POST /invoke/NAME with a bearer token, events over server-sent events;
//  - no host at all (a plain browser preview): a small stand-alone fallback.

import { t } from './strings';

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type Args = Record<string, unknown>;

export interface CallOptions {
  headers?: Record<string, string>;
  body?: Uint8Array;
}

export interface DirectoryRecord {
  data: string;
  tools: string;
  resources: string;
  music: string;
  temp: string;
}

export interface RunResult {
  code: number | null;
  stderr: string;
  killed: boolean;
}

interface DesktopReply {
  ok: boolean;
  value?: unknown;
  bytes64?: string;
  error?: string;
}

interface DesktopBridge {
  postMessage(msg: unknown): Promise<DesktopReply>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kelvora?: DesktopBridge } };
    __kelvoraEvent?: (name: string, payload: unknown) => void;
  }
}

type Listener = (payload: any) => void;

const desktop: DesktopBridge | undefined = window.webkit?.messageHandlers?.kelvora;

function serveToken(): string | null {
  const m = /(?:^#|&)token=([^&]+)/.exec(location.hash);
  if (m) {
    const token = decodeURIComponent(m[1]);
    try {
      sessionStorage.setItem('kelvora-token', token);
    } catch {
      // storage can be off; the token then lives only in this page
    }
    // Keep the secret out of the address bar and of bookmarks.
    history.replaceState(null, '', location.pathname + location.search);
    return token;
  }
  try {
    return sessionStorage.getItem('kelvora-token');
  } catch {
    return null;
  }
}

const token: string | null = desktop ? null : serveToken();

/** True inside the desktop window. */
export const inApp: boolean = desktop !== undefined;
/** True when a host answers commands (the desktop window or `kelvora serve`). */
export const hasHost: boolean = inApp || token !== null;
export const isWindows: boolean = navigator.userAgent.includes('Windows');
export const isMac: boolean = navigator.userAgent.includes('Mac');
export const sep: string = isWindows ? '\\' : '/';

// ---- events -------------------------------------------------------------------------------

const listeners = new Map<string, Set<Listener>>();

function dispatch(name: string, payload: unknown): void {
  const set = listeners.get(name);
  if (!set) return;
  for (const l of [...set]) {
    try {
      l(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

// The desktop host calls this for every event; it exists before anything subscribes.
window.__kelvoraEvent = (name: string, payload: unknown) => dispatch(name, payload);

let source: EventSource | null = null;
const sourceNames = new Set<string>();
let sourceOpen: Promise<void> | null = null;
// The engine's output lines and download progress come many times a second while downloads
// run; the stream leaves them out until something here listens to them.
const LOUD = ['run-line', 'download-progress'];
const reconnectListeners = new Set<() => void>();

function openSource(): void {
  const skip = LOUD.filter((n) => !sourceNames.has(n));
  const url = `/events?token=${encodeURIComponent(token ?? '')}${skip.length ? `&skip=${skip.join(',')}` : ''}`;
  const previous = source;
  const es = new EventSource(url);
  source = es;
  // A replacement stream counts as a reconnection from its first open.
  let opened = previous !== null;
  sourceOpen = new Promise((resolve) => {
    es.addEventListener('open', () => {
      // A later open is a reconnection: events may have been missed meanwhile.
      if (opened) for (const l of [...reconnectListeners]) l();
      opened = true;
      resolve();
    });
    es.addEventListener('error', () => resolve(), { once: true });
  });
  for (const name of sourceNames) addSourceListener(es, name);
  previous?.close();
}

function addSourceListener(es: EventSource, name: string): void {
  es.addEventListener(name, (e) => {
    let payload: unknown = null;
    try {
      payload = JSON.parse((e as MessageEvent).data);
    } catch {
      return;
    }
    dispatch(name, payload);
  });
}

function serveSubscribe(name: string): Promise<void> {
  if (!sourceNames.has(name)) {
    sourceNames.add(name);
    if (!source || LOUD.includes(name)) openSource();
    else addSourceListener(source, name);
  }
  return sourceOpen!;
}

/** Hears every reconnection of the event stream (events sent meanwhile were lost); returns the unsubscribe. */
export function onReconnect(listener: () => void): () => void {
  reconnectListeners.add(listener);
  return () => reconnectListeners.delete(listener);
}

/** Subscribes to a host event; resolves once events will reach the listener. */
export async function listen(name: string, listener: Listener): Promise<() => void> {
  if (!hasHost) return () => {};
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(listener);
  if (!inApp) await serveSubscribe(name);
  return () => {
    set!.delete(listener);
  };
}

// ---- commands -----------------------------------------------------------------------------

function toBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

async function invokeDesktop(name: string, args: Args, opts?: CallOptions): Promise<any> {
  const msg: Record<string, unknown> = { name, args };
  if (opts?.headers) msg.headers = opts.headers;
  if (opts?.body) msg.body64 = toBase64(opts.body);
  const reply = await desktop!.postMessage(msg);
  if (!reply || !reply.ok) throw reply?.error ?? `${name} failed`;
  if (reply.bytes64 !== undefined) return fromBase64(reply.bytes64);
  return reply.value ?? null;
}

async function invokeServe(name: string, args: Args, opts?: CallOptions): Promise<any> {
  const headers: Record<string, string> = { Authorization: `Bearer ${token}`, ...(opts?.headers ?? {}) };
  let body: BodyInit;
  if (opts?.body) {
    headers['Content-Type'] = 'application/octet-stream';
    body = opts.body as unknown as BodyInit;
  } else {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(args);
  }
  let res: Response;
  try {
    res = await fetch(`/invoke/${encodeURIComponent(name)}`, { method: 'POST', headers, body });
  } catch (e) {
    // No answer at all: `kelvora serve` stopped. The browser's own text ("Failed to fetch") is
    // for the log; the person reads a sentence.
    console.warn(`${name}:`, e);
    throw t('hostGone');
  }
  if (!res.ok) throw (await res.text()) || `${name} failed (${res.status})`;
  const type = res.headers.get('Content-Type') ?? '';
  if (type.startsWith('application/json')) return res.json();
  return new Uint8Array(await res.arrayBuffer());
}

// The stand-alone fallback keeps a few file commands in browser storage.
function fallback(name: string, args: Args): unknown {
  const path = String(args.path ?? '');
  switch (name) {
    case 'dirs':
      return { data: '/browser', tools: '/browser/tools', resources: '/browser/res', music: '/browser/Music', temp: '/browser/tmp' };
    case 'env_var':
      return null;
    case 'read_text':
      return localStorage.getItem(path);
    case 'write_text':
      localStorage.setItem(path, String(args.text ?? ''));
      return null;
    case 'exists':
      return localStorage.getItem(path) !== null;
    default:
      throw `${name} needs the desktop app`;
  }
}

/** Runs one command of the host's table. Failures reject with the command's error text. */
export function invoke<T = any>(name: string, args: Args = {}, opts?: CallOptions): Promise<T> {
  if (inApp) return invokeDesktop(name, args, opts);
  if (hasHost) return invokeServe(name, args, opts);
  try {
    return Promise.resolve(fallback(name, args) as T);
  } catch (e) {
    return Promise.reject(e);
  }
}

let dirsAnswer: Promise<DirectoryRecord> | null = null;
export function dirs(): Promise<DirectoryRecord> {
  return (dirsAnswer ??= invoke<DirectoryRecord>('dirs'));
}
export const envVar = (name: string) => invoke<string | null>('env_var', { name });
export const readText = (path: string) => invoke<string | null>('read_text', { path });
export const writeText = (path: string, text: string) => invoke<null>('write_text', { path, text }).then(() => {});
export const readFile = (path: string) => invoke<Uint8Array>('read_file', { path });
export const writeFile = (path: string, bytes: Uint8Array) =>
  invoke<null>('write_file', {}, { headers: { 'x-path': encodeURIComponent(path) }, body: bytes }).then(() => {});
export const moveFile = (from: string, to: string) => invoke<null>('move_file', { from, to }).then(() => {});
export const removePath = (path: string) => invoke<null>('remove_path', { path }).then(() => {});
export const exists = (path: string) => invoke<boolean>('exists', { path });
export const makeDir = (path: string) => invoke<null>('make_dir', { path }).then(() => {});
export const makeExecutable = (path: string) => invoke<null>('make_executable', { path }).then(() => {});

// ---- jobs with events: run and download -----------------------------------------------------

const lineHandlers = new Map<string, (line: string) => void>();
const progressHandlers = new Map<string, (received: number, total: number | null) => void>();
let runCounter = 0;
let downloadCounter = 0;
let runSubscription: Promise<unknown> | null = null;
let downloadSubscription: Promise<unknown> | null = null;

async function withJob<T>(
  id: string,
  signal: AbortSignal | undefined,
  call: () => Promise<T>,
  done: () => void,
): Promise<T> {
  const onAbort = () => {
    invoke('cancel', { id }).catch(() => {});
  };
  if (signal && !signal.aborted) signal.addEventListener('abort', onAbort, { once: true });
  try {
    return await call();
  } finally {
    done();
    signal?.removeEventListener('abort', onAbort);
  }
}

/** Runs a program of the tools folder; its output lines go to onLine as they come. */
export async function run(
  program: string,
  args: string[],
  onLine?: (line: string) => void,
  signal?: AbortSignal,
): Promise<RunResult> {
  await (runSubscription ??= listen('run-line', (p: { id: string; line: string }) => lineHandlers.get(p?.id)?.(p.line)));
  const id = `run-${++runCounter}-${Date.now()}`;
  if (onLine) lineHandlers.set(id, onLine);
  return withJob(id, signal, () => invoke<RunResult>('run_tool', { id, program, args }), () => lineHandlers.delete(id));
}

export interface DownloadOptions {
  sha256?: string;
  headers?: Record<string, string>;
  onProgress?: (received: number, total: number | null) => void;
  signal?: AbortSignal;
}

/** Fetches an address into a file; completes with the number of bytes written. */
export async function download(url: string, dest: string, opts: DownloadOptions = {}): Promise<number> {
  await (downloadSubscription ??= listen('download-progress', (p: { id: string; received: number; total: number | null }) =>
    progressHandlers.get(p?.id)?.(p.received, p.total ?? null),
  ));
  const id = `dl-${++downloadCounter}-${Date.now()}`;
  if (opts.onProgress) progressHandlers.set(id, opts.onProgress);
  return withJob(
    id,
    opts.signal,
    () => invoke<number>('download', { id, url, dest, sha256: opts.sha256 ?? null, headers: opts.headers ?? null }),
    () => progressHandlers.delete(id),
  );
}

// ---- paths ---------------------------------------------------------------------------------

/** Joins path parts with the system's separator, dropping empty parts and doubled separators. */
export function join(...parts: Array<string | null | undefined>): string {
  const kept = parts.filter((p): p is string => !!p);
  return kept
    .map((p, i) => (i === 0 ? p.replace(/[\\/]+$/, '') : p.replace(/^[\\/]+|[\\/]+$/g, '')))
    .join(sep);
}

/** Everything before the last separator; the path itself when there is none past the start. */
export function dirname(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i > 0 ? path.slice(0, i) : path;
}

export type { Json };
