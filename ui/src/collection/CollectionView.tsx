// A resolved page: an album, playlist, song, artist or podcast (the search results have their
// own view). The page keeps its own list, selection and busy flags; they start anew for every
// page shown.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { coverSrc } from '../covers';
import { formatCount } from '../format';
import * as native from '../native';
import { playTracks } from '../player/state';
import { FollowButton } from '../follows/FollowButton';
import { FormatSelect } from '../settings/FormatSelect';
import { enqueueTracks, showNotice, submitSearch } from '../shared/state';
import { DownloadIcon, PlayIcon, Spinner } from '../shared/icons';
import { Tip } from '../shared/Tooltip';
import { Cover } from '../shared/widgets';
import { formatMessage, t } from '../strings';
import type { Collection, Track } from '../types';
import './collection.css';
import {
  appendNew,
  clickSelection,
  fetchTracksPage,
  headerParts,
  initialList,
  initialNextOffset,
  initialSelection,
  kindWord,
  messageOf,
  placementsFor,
  releaseGroups,
  releaseLine,
  tickedInOrder,
  webPlayerLink,
  viewKey,
  type CataloguePage,
  type Release,
} from './model';
import { SearchView } from './SearchView';
import { TrackTable } from './TrackTable';

const COLLAPSED = 5;
let jobCounter = 0;
const EPISODE_STEP = 50;
const NO_COLOUR = 'rgb(40, 44, 52)';

/** Plays tracks from a position; a failure is shown as a notice. */
export function play(tracks: Track[], start: number): void {
  playTracks(tracks, start).catch((e) => showNotice(messageOf(e)));
}

/** The route of a `page` view: the search results or a collection, made anew for every page. */
export function PageRoute({ page }: { page: Collection }) {
  return page.kind === 'search' ? <SearchView key={viewKey(page)} page={page} /> : <CollectionView key={viewKey(page)} page={page} />;
}

function Header({ page }: { page: Collection }) {
  const background = (typeof page.color === 'string' && page.color) || NO_COLOUR;
  if (page.kind === 'artist') {
    const picture = coverSrc((page.image ?? page.avatar) as string | null | undefined);
    const listeners = typeof page.monthlyListeners === 'number' ? page.monthlyListeners : null;
    return (
      <header class="page-header artist-header" style={{ backgroundColor: background }}>
        {picture && <div class="header-picture" style={{ backgroundImage: `url("${picture.replace(/"/g, '%22')}")` }} />}
        <div class="header-shade" />
        <div class="header-text">
          <p class="kind">
            {page.verified ? (
              <>
                <span class="verified-badge" aria-hidden="true">
                  ✓
                </span>
                {t('verified')}
              </>
            ) : (
              t('artist')
            )}
          </p>
          <h1 class={page.title.length > 28 ? 'long' : undefined}>{page.title}</h1>
          {listeners !== null && <p class="meta">{formatMessage('listeners', { n: formatCount(listeners) })}</p>}
        </div>
      </header>
    );
  }
  return (
    <header class="page-header" style={{ backgroundColor: background }}>
      <Cover src={page.image} size={160} />
      <div class="header-text">
        <p class="kind">{kindWord(page)}</p>
        <h1 class={page.title.length > 28 ? 'long' : undefined}>{page.title}</h1>
        <p class="meta">{headerParts(page)}</p>
      </div>
    </header>
  );
}

/** Fetches an artist's releases page by page while the page is shown; a failure ends quietly. */
function useReleases(page: Collection): Release[] {
  const [releases, setReleases] = useState<Release[]>([]);
  useEffect(() => {
    if (page.kind !== 'artist' || !native.hasHost) return;
    let alive = true;
    (async () => {
      let offset: number | null = 0;
      let have: Release[] = [];
      while (alive && offset !== null) {
        let answer: CataloguePage<Release>;
        try {
          answer = await native.invoke<CataloguePage<Release>>('discography_page', { id: page.id, offset });
        } catch {
          return;
        }
        if (!alive) return;
        const seen = new Set(have.map((r) => r.id));
        const fresh = (answer.items ?? []).filter((r) => !seen.has(r.id));
        have = have.concat(fresh);
        setReleases(have);
        offset = typeof answer.next === 'number' && answer.next > offset ? answer.next : null;
      }
    })();
    return () => {
      alive = false;
    };
  }, [page]);
  return releases;
}

/** Album names of the top tracks that carry an album id but no album name. */
function useAlbumNames(page: Collection, releases: Release[]): Map<string, string> {
  const [looked, setLooked] = useState<Record<string, string>>({});
  useEffect(() => {
    if (page.kind !== 'artist' || !native.hasHost) return;
    const ids = [...new Set(initialList(page).filter((x) => x.albumId && !x.album).map((x) => x.albumId as string))];
    if (ids.length === 0) return;
    let alive = true;
    native
      .invoke<Record<string, string>>('album_names', { ids })
      .then((answer) => alive && setLooked(answer ?? {}))
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [page]);
  const names = new Map(Object.entries(looked));
  for (const r of releases) if (r.name) names.set(r.id, r.name);
  return names;
}

function Discography({ releases }: { releases: Release[] }) {
  const groups = releaseGroups(releases);
  const [chosen, setChosen] = useState<string | null>(null);
  if (groups.length === 0) return null;
  const group = groups.find((g) => g.key === chosen) ?? groups[0];
  return (
    <section class="discography" aria-label={t('discography')}>
      <h2>{t('discography')}</h2>
      <div class="tabs" role="tablist">
        {groups.map((g) => (
          <button
            key={g.key}
            role="tab"
            aria-selected={g === group}
            class={g === group ? 'tab active' : 'tab'}
            onClick={() => setChosen(g.key)}
          >
            {g.label} <span class="count">{formatCount(g.releases.length)}</span>
          </button>
        ))}
      </div>
      <div class="cards">
        {group.releases.map((r) => (
          <button key={r.id} class="card" onClick={() => void submitSearch(webPlayerLink('album', r.id))}>
            <Cover src={r.cover} size={150} />
            <span class="card-title">{r.name}</span>
            <span class="card-sub muted">{releaseLine(r)}</span>
          </button>
        ))}
      </div>
    </section>
  );
}

/**
 * What a page had loaded when it was left, so that going back to it shows the same list (and
 * its scroll position can be restored). Kept per resolved collection, for this run only.
 */
const leftPages = new WeakMap<Collection, { list: Track[]; next: number | null; expanded: boolean; shown: number }>();

export function CollectionView({ page }: { page: Collection }) {
  const left = leftPages.get(page);
  const [list, setList] = useState<Track[]>(() => left?.list ?? initialList(page));
  const [next, setNext] = useState<number | null>(() => (left ? left.next : initialNextOffset(page)));
  const [selection, setSelection] = useState<Set<string>>(() => initialSelection(page));
  const [expanded, setExpanded] = useState(left?.expanded ?? page.kind !== 'artist');
  const [busy, setBusy] = useState(false);
  const [gathering, setGathering] = useState(false);
  const [shown, setShown] = useState(left?.shown ?? EPISODE_STEP);
  // While "Download all" fetches the remaining pages: how far it got, and its job (to cancel).
  const [progress, setProgress] = useState<{ loaded: number; total: number } | null>(null);
  const fetching = useRef<string | null>(null);
  const anchor = useRef<number | null>(null);
  const alive = useRef(true);
  const keep = useRef({ list, next, expanded, shown });
  keep.current = { list, next, expanded, shown };
  useEffect(
    () => () => {
      alive.current = false;
      leftPages.set(page, keep.current);
    },
    [],
  );
  const releases = useReleases(page);
  const albumNames = useAlbumNames(page, releases);

  const isArtist = page.kind === 'artist';
  const isPodcast = page.kind === 'podcast';
  const listed = isArtist && !expanded ? list.slice(0, COLLAPSED) : isPodcast ? list.slice(0, shown) : list;
  const ticked = tickedInOrder(list, selection);
  const total = typeof page.total === 'number' ? page.total : list.length;

  // The table's handlers read the latest state through a ref, so the rows need not redraw.
  const latest = useRef({ list, listed, selection });
  latest.current = { list, listed, selection };

  const onRowClick = useCallback((index: number, shift: boolean) => {
    const { listed: rows, selection: sel } = latest.current;
    const answer = clickSelection(rows, sel, anchor.current, index, shift);
    anchor.current = answer.anchor;
    setSelection(answer.selection);
  }, []);
  const onPlay = useCallback((index: number) => play(latest.current.listed, index), []);
  const onDownload = useCallback(
    (index: number) => {
      const { list: all, listed: rows } = latest.current;
      const track = rows[index];
      if (track) void enqueueTracks(page, [track], placementsFor(all, [track]));
    },
    [page],
  );

  /**
   * Fetches every remaining page in the core (a few at a time, with progress on the button);
   * answers the whole list, or none when the person cancelled.
   */
  const fetchRest = async (from: Track[], offset: number): Promise<Track[] | null> => {
    const job = `tracks-${++jobCounter}-${Date.now()}`;
    fetching.current = job;
    setProgress({ loaded: offset, total });
    const off = await native.listen('collection-pages', (p: { job: string; loaded: number; total: number }) => {
      if (p?.job === job && alive.current) setProgress({ loaded: p.loaded, total: p.total || total });
    });
    try {
      const answer = await native.invoke<{ tracks: Track[]; next: number | null }>('collection_tracks', { page, offset, job });
      const all = appendNew(from, answer.tracks ?? []);
      if (alive.current) {
        setList(all);
        setNext(typeof answer.next === 'number' ? answer.next : null);
      }
      // Cancelled after the core had finished: the list shows what came, nothing is queued.
      return fetching.current === job ? all : null;
    } catch (e) {
      if (fetching.current === null) return null; // cancelled by the person
      throw e;
    } finally {
      off();
      fetching.current = null;
      if (alive.current) setProgress(null);
    }
  };
  const cancelFetch = () => {
    const job = fetching.current;
    if (!job) return;
    fetching.current = null;
    native.invoke('cancel', { id: job }).catch(() => {});
  };

  const loadMore = async () => {
    if (next === null || busy) return;
    setBusy(true);
    try {
      const answer = await fetchTracksPage(page, next);
      if (!alive.current) return;
      setList((l) => appendNew(l, answer.items));
      setNext(answer.next !== null && answer.next > next ? answer.next : null);
    } catch (e) {
      showNotice(messageOf(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const download = async () => {
    if (busy) return;
    setBusy(true);
    try {
      let all = list;
      let chosen = ticked;
      if (chosen.length === 0) {
        if (next !== null) {
          const whole = await fetchRest(list, next);
          if (!whole) return;
          all = whole;
        }
        chosen = all;
      }
      await enqueueTracks(page, chosen, placementsFor(all, chosen));
      if (alive.current) setSelection(new Set());
    } catch (e) {
      showNotice(messageOf(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const gather = async () => {
    if (gathering) return;
    setGathering(true);
    try {
      const answer = await native.invoke<{ tracks: Track[]; placements: Array<{ order?: number; number?: number; subfolder?: string }> }>(
        'discography_gather',
        { artistId: page.id, artistName: page.title },
      );
      await enqueueTracks(page, answer.tracks ?? [], answer.placements ?? null);
    } catch (e) {
      showNotice(messageOf(e));
    } finally {
      if (alive.current) setGathering(false);
    }
  };

  const heading = isArtist ? t('popular') : isPodcast ? t('episodesHeading') : t('tracksHeading');
  return (
    <section class="page collection" aria-label={page.title}>
      <Header page={page} />
      <div class="actions">
        <Tip text={t('play')}>
          <button
            class="round-play"
            aria-label={t('play')}
            disabled={list.length === 0}
            onClick={() => play(ticked.length > 0 ? ticked : list, 0)}
          >
            <PlayIcon />
          </button>
        </Tip>
        <FollowButton page={page} />
        {isArtist && (
          <button class="ghost gather" disabled={gathering} onClick={() => void gather()}>
            {gathering ? (
              <>
                <Spinner /> {t('gathering')}
              </>
            ) : (
              t('downloadDiscography')
            )}
          </button>
        )}
        {ticked.length > 0 && (
          <span class="selected">
            <span class="muted">{formatMessage('selectedN', { n: formatCount(ticked.length) })}</span>
            <button class="link" onClick={() => setSelection(new Set())}>
              {t('clearSelection')}
            </button>
          </span>
        )}
      </div>
      <div class="section-head">
        <h2>{heading}</h2>
        {isArtist && list.length > COLLAPSED && (
          <button class="link" onClick={() => setExpanded(!expanded)}>
            {expanded ? t('showLess') : t('seeAll')}
          </button>
        )}
        <span class="spacer" />
        <div class="actions track-tools">
          <button class="primary with-icon" disabled={busy || list.length === 0} onClick={() => void download()}>
            {busy ? <Spinner /> : <DownloadIcon />}
            {progress
              ? formatMessage('gettingTracks', { n: formatCount(progress.loaded), total: formatCount(progress.total) })
              : ticked.length > 0
                ? formatMessage('downloadN', { n: formatCount(ticked.length) })
                : t('downloadAll')}
          </button>
          {progress && (
            <button class="ghost" onClick={cancelFetch}>
              {t('cancel')}
            </button>
          )}
          {!isPodcast && <FormatSelect compact />}
        </div>
      </div>
      <TrackTable
        label={heading}
        tracks={listed}
        selection={selection}
        showAlbum={page.kind === 'playlist' || isArtist}
        albumNames={albumNames}
        onRowClick={onRowClick}
        onPlay={onPlay}
        onDownload={onDownload}
      />
      {next !== null && (
        <button class="ghost more" disabled={busy} onClick={() => void loadMore()}>
          {`${t('more')} · ${formatCount(list.length)}/${formatCount(total)}`}
        </button>
      )}
      {isPodcast && shown < list.length && (
        <button class="ghost more" onClick={() => setShown(shown + EPISODE_STEP)}>
          {`${t('more')} · ${formatCount(Math.min(shown, list.length))}/${formatCount(list.length)}`}
        </button>
      )}
      {isArtist && <Discography releases={releases} />}
    </section>
  );
}
