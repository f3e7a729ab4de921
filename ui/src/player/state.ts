// The calls that drive the core's player, and the rules the player's screens share (subtitle
// line, the active lyric line). The player's state itself is the shared store ../shared/player.
import * as native from '../native';
import { t } from '../strings';
import type { Track } from '../types';

export interface LyricLine {
  time: number;
  text: string;
}

export interface LyricsView {
  lines?: LyricLine[] | null;
  plain?: string | null;
}

export { playerState, takePlayerState, type PlayerEntry, type PlayerState } from '../shared/player';
import type { PlayerEntry, PlayerState } from '../shared/player';

function call(name: string, args: Record<string, unknown> = {}): Promise<void> {
  return native.invoke<void>(name, args).then(() => undefined);
}

export const player = {
  toggle: () => call('player_toggle'),
  prev: () => call('player_prev'),
  next: () => call('player_next'),
  seek: (seconds: number) => call('player_seek', { seconds }),
  setVolume: (volume: number) => call('player_volume', { volume }),
  toggleMute: () => call('player_mute'),
};

/** A player entry of a listed track; `path` is a downloaded file of it when one is known. */
export function entryOf(track: Track, path?: string | null): PlayerEntry {
  const entry: PlayerEntry = {
    id: track.id,
    title: track.title,
    artists: (track.artists ?? []).map((a) => a.name).join(', '),
    track,
  };
  const cover = (track.thumbnail as string | undefined) || track.cover;
  if (cover) entry.cover = cover;
  if (path) entry.path = path;
  return entry;
}

/** Plays the tracks from `start` (negative counts as 0), each with its downloaded file when there is one. */
export async function playTracks(tracks: Track[], start = 0): Promise<void> {
  if (tracks.length === 0) return;
  const ids = tracks.map((x) => x.id);
  const paths = await native.invoke<Record<string, string>>('library_files', { ids }).catch(() => ({}) as Record<string, string>);
  const index = Math.min(Math.max(0, Math.trunc(start) || 0), tracks.length - 1);
  await native.invoke('player_play', { entries: tracks.map((x) => entryOf(x, paths[x.id])), index });
}

/** The line under the title: the error, else the loading note, else the artists (and the preview note). */
export function subtitleLine(s: PlayerState): { text: string; warning: boolean } {
  if (s.error) return { text: s.error, warning: true };
  if (s.loading) return { text: t('fetchingAudio'), warning: false };
  const artists = s.current?.artists ?? '';
  if (s.preview) return { text: `${artists} · ${t('previewOnly')}`, warning: false };
  return { text: artists, warning: false };
}

/** The index of the last line whose time is at most time + 0.2 s; -1 before the first line. */
export function activeLine(lines: LyricLine[], time: number): number {
  let active = -1;
  for (let i = 0; i < lines.length; i++) {
    if (lines[i].time <= time + 0.2) active = i;
    else break;
  }
  return active;
}
