// The only place where the page talks to its host. Three transports carry the page's commands
// and the host's events:
//  - the desktop window (the page at app://kelvora/): a MessagePort that the window's own script
//    world hands to the top frame, carrying WebKit script messages with replies; events
//    through __kelvoraEvent;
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

declare global {
  interface Window {
    __kelvoraEvent?: (name: string, payload: unknown) => void;
  }
}

type Listener = (payload: any) => void;

/** True inside the desktop window. */
export const inApp: boolean = location.protocol === 'app:';

/**
 * What the desktop window puts into the page's document for its first frame (the settings), so
 * that the frame does not wait for a round trip of the channel; null elsewhere or when absent.
 */
export function startRecord(): Record<string, unknown> | null {
  if (!inApp) return null;
  try {
    const given = JSON.parse(document.getElementById('kelvora-start')?.textContent ?? 'null');
    return given && typeof given === 'object' && !Array.isArray(given) ? given : null;
  } catch {
    return null;
  }
}

// ---- the token of `kelvora serve` ------------------------------------------------------------

// The address carries the token (#token=…), or a one-time code (#code=…) that the page
// exchanges for it, so that no lasting secret stands on a command line. Either leaves the
// address bar at once, and the token stays in this tab's session storage for reloads.
function fromAddress(key: string): string | null {
  const m = new RegExp(`(?:^#|&)${key}=([^&]+)`).exec(location.hash);
  return m ? decodeURIComponent(m[1]) : null;
}

function remember(token: string): void {
  try {
    sessionStorage.setItem('kelvora-token', token);
  } catch {
    // storage can be off; the token then lives only in this page
  }
}

function remembered(): string | null {
  try {
    return sessionStorage.getItem('kelvora-token');
  } catch {
    return null;
  }
}

async function exchange(code: string): Promise<string | null> {
  try {
    const res = await fetch('/session', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }) });
    const answer = res.ok ? await res.json() : null;
    return typeof answer?.token === 'string' ? answer.token : null;
  } catch {
    return null;
  }
}

const addressToken = inApp ? null : fromAddress('token');
const addressCode = inApp ? null : fromAddress('code');
if (addressToken || addressCode) history.replaceState(null, '', location.pathname + location.search);
if (addressToken) remember(addressToken);
const tokenNow: string | null = addressToken ?? remembered();
const token: Promise<string | null> =
  addressCode && !addressToken
    ? exchange(addressCode).then((given) => {
        if (given) remember(given);
        return given ?? tokenNow;
      })
    : Promise.resolve(tokenNow);

/** True when a host answers commands (the desktop window or `kelvora serve`). */
export const hasHost: boolean = inApp || tokenNow !== null || addressCode !== null;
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

function openSource(key: string | null): void {
  const skip = LOUD.filter((n) => !sourceNames.has(n));
  const url = `/events?token=${encodeURIComponent(key ?? '')}${skip.length ? `&skip=${skip.join(',')}` : ''}`;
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

async function serveSubscribe(name: string): Promise<void> {
  const key = await token;
  if (!sourceNames.has(name)) {
    sourceNames.add(name);
    if (!source || LOUD.includes(name)) openSource(key);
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

let bridge: Promise<MessagePort> | null = null;
let lastCall = 0;
const waitingReplies = new Map<number, (reply: DesktopReply) => void>();

// Asks the window's script world for the channel: a message to this window, answered with a port.
function connectBridge(): Promise<MessagePort> {
  return new Promise((resolve) => {
    const take = (event: MessageEvent) => {
      if (event.source !== window || event.data?.kelvora !== 'bridge' || !event.ports[0]) return;
      removeEventListener('message', take);
      const port = event.ports[0];
      port.onmessage = ({ data }) => {
        const done = waitingReplies.get(data?.id);
        waitingReplies.delete(data?.id);
        done?.(data.reply);
      };
      resolve(port);
    };
    addEventListener('message', take);
    window.postMessage({ kelvora: 'connect' }, '*');
  });
}

async function invokeDesktop(name: string, args: Args, opts?: CallOptions): Promise<any> {
  const msg: Record<string, unknown> = { name, args };
  if (opts?.headers) msg.headers = opts.headers;
  if (opts?.body) msg.body64 = toBase64(opts.body);
  const port = await (bridge ??= connectBridge());
  const id = ++lastCall;
  const reply = await new Promise<DesktopReply>((resolve) => {
    waitingReplies.set(id, resolve);
    port.postMessage({ id, message: msg });
  });
  if (!reply || !reply.ok) throw reply?.error ?? `${name} failed`;
  if (reply.bytes64 !== undefined) return fromBase64(reply.bytes64);
  return reply.value ?? null;
}

async function invokeServe(name: string, args: Args, opts?: CallOptions): Promise<any> {
  const key = await token;
  if (key === null) throw t('serveAddressUsed');
  const headers: Record<string, string> = { Authorization: `Bearer ${key}`, ...(opts?.headers ?? {}) };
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
export const exists = (path: string) => invoke<boolean>('exists', { path });
export const makeDir = (path: string) => invoke<null>('make_dir', { path }).then(() => {});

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
