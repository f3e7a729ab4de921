// The records the core sends, as the page reads them.

export interface Artist {
  id?: string | null;
  name: string;
}

export interface Track {
  id: string;
  title: string;
  artists?: Artist[];
  album?: string;
  durationMs?: number;
  cover?: string;
  trackNumber?: number;
  explicit?: boolean;
  [key: string]: unknown;
}

export interface Collection {
  kind: 'track' | 'album' | 'playlist' | 'artist' | 'search' | 'podcast' | string;
  key: string;
  id?: string;
  title: string;
  subtitle?: string | null;
  image?: string | null;
  avatar?: string | null;
  year?: number | null;
  total?: number;
  tracks?: Track[];
  topTracks?: Track[];
  query?: string;
  author?: string | null;
  [key: string]: unknown;
}

export interface Settings {
  downloadDir: string;
  format: string;
  concurrency: number;
  lyrics: boolean;
  playlistFile?: boolean;
  replayGain?: boolean;
  theme: 'system' | 'light' | 'dark';
  sidebar: boolean;
  cookiesFromBrowser?: string | null;
  proxy?: string | null;
  [key: string]: unknown;
}

export interface EngineState {
  ytdlp: string | null;
  version: string | null;
  installing: boolean;
  progress: number;
  received: number;
  total: number;
  error: string | null;
  /** The script runtime the engine is given; none when no supported one is there. */
  runtime?: { kind: string; path: string; version: string } | null;
  runtimeError?: string | null;
}

export interface BatchSummary {
  id: string;
  source?: string | null;
  title: string;
  cover?: string | null;
  folder?: string;
  createdAt?: number;
  done?: boolean;
  total: number;
  counts: Record<string, number>;
  /** The sum of the progress (0–100) of its downloading items. */
  downloadingProgress?: number;
  [key: string]: unknown;
}

export interface QueueItem {
  key: string;
  batchId: string;
  track: Track;
  state: string;
  index?: number;
  subfolder?: string | null;
  candidates?: unknown[] | null;
  progress?: number;
  speed?: string | null;
  error?: string | null;
  path?: string | null;
  [key: string]: unknown;
}

export interface EnqueueAnswer {
  queued: number;
  skipped: number;
  batchId: string | null;
  notice: { key: 'queued' | 'alreadyAll'; text: string; action?: 'again'; actionText?: string } | null;
}

/** What the last check of a followed collection found. */
export interface FollowCheck {
  at: number;
  found: number;
  failed: number;
  moved: number;
  error: string | null;
  batchId: string | null;
}

/** A followed collection (the `follows` event and `follows_list`). */
export interface Follow {
  key: string;
  link: string;
  kind: 'playlist' | 'album' | 'artist' | 'podcast' | string;
  title: string;
  cover: string | null;
  folder: string;
  format: string;
  prune: boolean;
  allEpisodes: boolean;
  followedAt: number;
  lastCheck: FollowCheck | null;
  /** A check of it is under way. */
  checking: boolean;
}
