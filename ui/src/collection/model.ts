// The rules of a collection page that do not draw anything: the list and its pages, the
// selection, the placements handed to the queue, the header's parts line and the release
// groups of an artist.
import { formatCount, formatTotalDuration } from '../format';
import * as native from '../native';
import { formatMessage, t, type TextKey } from '../strings';
import type { Placement } from '../shared/state';
import type { Collection, Track } from '../types';

export interface Release {
  id: string;
  name: string;
  type?: string | null;
  cover?: string | null;
  year?: number | null;
}

export interface CataloguePage<T> {
  items: T[];
  next: number | null;
  total: number;
}

/**
 * What tells one page view from another: the collection's key, and for a podcast opened from
 * one of its episodes, that episode too (the show and its episode share the key, but the
 * episode's page starts with the episode first and ticked).
 */
export function viewKey(page: Collection): string {
  const requested = page.kind === 'podcast' && typeof page.requested === 'string' ? page.requested : '';
  return requested ? `${page.key}#${requested}` : page.key;
}

/** The loaded list a page starts with: the top tracks of an artist, else the tracks. */
export function initialList(page: Collection): Track[] {
  return ((page.kind === 'artist' ? page.topTracks : page.tracks) ?? []) as Track[];
}

export function initialNextOffset(page: Collection): number | null {
  if (page.kind === 'artist') return null;
  const next = page.nextOffset;
  return typeof next === 'number' ? next : null;
}

/** The selection starts empty, except the requested episode of a podcast page. */
export function initialSelection(page: Collection): Set<string> {
  const requested = page.kind === 'podcast' ? page.requested : null;
  return typeof requested === 'string' && requested ? new Set([requested]) : new Set();
}

/**
 * A click on the row at `index`: without Shift (or without an anchor) it flips that row; with
 * Shift every row from the anchor to this one takes the opposite of this row's state. The
 * clicked row becomes the anchor.
 */
export function clickSelection(
  list: ReadonlyArray<{ id: string }>,
  selection: ReadonlySet<string>,
  anchor: number | null,
  index: number,
  shift: boolean,
): { selection: Set<string>; anchor: number } {
  const next = new Set(selection);
  const id = list[index]?.id;
  if (id === undefined) return { selection: next, anchor: anchor ?? index };
  if (shift && anchor !== null && anchor < list.length) {
    const tick = !selection.has(id);
    const [from, to] = anchor <= index ? [anchor, index] : [index, anchor];
    for (let i = from; i <= to; i++) {
      if (tick) next.add(list[i].id);
      else next.delete(list[i].id);
    }
  } else if (next.has(id)) {
    next.delete(id);
  } else {
    next.add(id);
  }
  return { selection: next, anchor: index };
}

/** The ticked tracks in list order. */
export function tickedInOrder(list: Track[], selection: ReadonlySet<string>): Track[] {
  return selection.size === 0 ? [] : list.filter((x) => selection.has(x.id));
}

/** Each chosen track's position in the whole list: order from 0, number from 1 (0 and 1 when absent). */
export function placementsFor(list: Track[], chosen: Track[]): Placement[] {
  const position = new Map<string, number>();
  list.forEach((x, i) => {
    if (!position.has(x.id)) position.set(x.id, i);
  });
  return chosen.map((x) => {
    const i = position.get(x.id) ?? 0;
    return { order: i, number: i + 1 };
  });
}

/** An album's defaults under a track of a later page; the track's own fields win. */
export function withAlbumDefaults(track: Track, page: Collection): Track {
  const defaults: Record<string, unknown> = {
    album: page.title,
    albumId: page.id,
    albumArtist: page.subtitle,
    cover: page.image,
    year: page.year,
    tracksCount: page.total,
  };
  const out: Track = { ...track };
  for (const [k, v] of Object.entries(defaults)) {
    if (v === null || v === undefined) continue;
    if (out[k] === null || out[k] === undefined) out[k] = v;
  }
  return out;
}

/** The list with the tracks whose ids it does not hold yet appended. */
export function appendNew(list: Track[], more: Track[]): Track[] {
  const seen = new Set(list.map((x) => x.id));
  const out = list.slice();
  for (const x of more) {
    if (seen.has(x.id)) continue;
    seen.add(x.id);
    out.push(x);
  }
  return out;
}

/** Fetches the page of tracks at `offset` of an album or a playlist page. */
export async function fetchTracksPage(page: Collection, offset: number): Promise<CataloguePage<Track>> {
  const command = page.kind === 'album' ? 'album_tracks_page' : 'playlist_page';
  const answer = await native.invoke<CataloguePage<Track>>(command, { id: page.id, offset });
  const items = page.kind === 'album' ? answer.items.map((x) => withAlbumDefaults(x, page)) : answer.items;
  return { items, next: typeof answer.next === 'number' ? answer.next : null, total: answer.total };
}

/** The failure's text for a notice. */
export function messageOf(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** The kind word above a title. */
export function kindWord(page: Collection): string {
  switch (page.kind) {
    case 'podcast':
      return t('podcast');
    case 'playlist':
      return t('playlist');
    case 'track':
      return t('song');
    default:
      return t('album');
  }
}

/** The header's line of parts, joined by " · " with empty parts left out. */
export function headerParts(page: Collection): string {
  const tracks = (page.tracks ?? []) as Track[];
  const total = typeof page.total === 'number' ? page.total : tracks.length;
  const parts: Array<string | null | undefined> = [];
  if (page.kind === 'podcast') {
    parts.push(page.author, formatMessage('episodes', { n: formatCount(total) }));
  } else {
    parts.push(page.subtitle);
    if (page.kind === 'album' && page.year) parts.push(String(page.year));
    if (page.kind !== 'track') {
      const next = initialNextOffset(page);
      if (next === null && tracks.length < total)
        parts.push(formatMessage('tracksOf', { n: formatCount(tracks.length), total: formatCount(total) }));
      else parts.push(formatMessage('tracks', { n: formatCount(total) }));
    }
    parts.push(formatTotalDuration(tracks));
  }
  return parts.filter((p) => typeof p === 'string' && p.trim() !== '').join(' · ');
}

export interface ReleaseGroup {
  key: 'albums' | 'singlesEps' | 'compilations';
  label: string;
  releases: Release[];
}

/** Albums (and releases without a type), singles and EPs, compilations; empty groups left out. */
export function releaseGroups(releases: Release[]): ReleaseGroup[] {
  const groups: ReleaseGroup[] = [
    { key: 'albums', label: t('albums'), releases: [] },
    { key: 'singlesEps', label: t('singlesEps'), releases: [] },
    { key: 'compilations', label: t('compilations'), releases: [] },
  ];
  for (const r of releases) {
    const type = (r.type ?? '').toUpperCase();
    if (type === 'SINGLE' || type === 'EP') groups[1].releases.push(r);
    else if (type === 'COMPILATION') groups[2].releases.push(r);
    else if (type === 'ALBUM' || type === '') groups[0].releases.push(r);
  }
  return groups.filter((g) => g.releases.length > 0);
}

/** "2021 · Album", "Single", "EP" … under a release card. */
export function releaseLine(r: Release): string {
  const type = (r.type ?? '').toUpperCase();
  const key: TextKey | null = type === 'SINGLE' ? 'single' : type === 'COMPILATION' ? 'compilation' : type === 'EP' ? null : 'album';
  const word = key ? t(key) : 'EP';
  return [r.year ? String(r.year) : '', word].filter(Boolean).join(' · ');
}

/** The page of the Spotify web player for an album or an artist. */
export const webPlayerLink = (kind: 'album' | 'artist', id: string) => `https://open.spotify.com/${kind}/${id}`;
