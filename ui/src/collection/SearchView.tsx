// The results of a search: the top artist, the songs (ticked ones download), the artists and
// the albums; a card opens its page.
import { useCallback, useRef, useState } from 'preact/hooks';
import { formatCount } from '../format';
import { FormatSelect } from '../settings/FormatSelect';
import { enqueueTracks, showNotice, submitSearch } from '../shared/state';
import { DownloadIcon, Spinner } from '../shared/icons';
import { Tip } from '../shared/Tooltip';
import { Cover } from '../shared/widgets';
import { formatMessage, t } from '../strings';
import type { Collection, Track } from '../types';
import { play } from './CollectionView';
import { clickSelection, messageOf, tickedInOrder, webPlayerLink } from './model';
import { TrackTable } from './TrackTable';

interface SearchArtist {
  id: string;
  name: string;
  image?: string | null;
}
interface SearchAlbum {
  id: string;
  name: string;
  subtitle?: string | null;
  image?: string | null;
}

const CARDS = 12;

export function SearchView({ page }: { page: Collection }) {
  const tracks = (page.tracks ?? []) as Track[];
  const artists = (page.artists ?? []) as SearchArtist[];
  const albums = (page.albums ?? []) as SearchAlbum[];
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);
  const anchor = useRef<number | null>(null);
  const latest = useRef(selection);
  latest.current = selection;
  const ticked = tickedInOrder(tracks, selection);

  const onRowClick = useCallback(
    (index: number, shift: boolean) => {
      const answer = clickSelection(tracks, latest.current, anchor.current, index, shift);
      anchor.current = answer.anchor;
      setSelection(answer.selection);
    },
    [tracks],
  );
  const onPlay = useCallback((index: number) => play(tracks, index), [tracks]);
  const onDownload = useCallback(
    (index: number) => {
      const track = tracks[index];
      if (track) void enqueueTracks(page, [track], null);
    },
    [page, tracks],
  );
  const download = async () => {
    if (ticked.length === 0 || busy) return;
    setBusy(true);
    try {
      await enqueueTracks(page, ticked, null);
      setSelection(new Set());
    } catch (e) {
      showNotice(messageOf(e));
    } finally {
      setBusy(false);
    }
  };

  const openArtist = (id: string) => void submitSearch(webPlayerLink('artist', id));
  const top = artists[0];
  const button = (
    <button class="primary with-icon" disabled={busy || ticked.length === 0} onClick={() => void download()}>
      {busy ? <Spinner /> : <DownloadIcon />}
      {ticked.length > 0 ? formatMessage('downloadN', { n: formatCount(ticked.length) }) : t('download')}
    </button>
  );
  const nothing = tracks.length === 0 && artists.length === 0 && albums.length === 0;
  return (
    <section class="page search-page" aria-label={page.query || page.title}>
      <h1 class="visually-hidden">{page.query || page.title}</h1>
      {nothing && <p class="empty-state">{formatMessage('noResults', { query: page.query || page.title })}</p>}
      {top && (
        <button class="top-result" onClick={() => openArtist(top.id)}>
          <Cover src={top.image} size={96} round />
          <span class="top-text">
            <span class="kind">{t('topResult')}</span>
            <span class="top-name">{top.name}</span>
            <span class="muted">{t('artist')}</span>
          </span>
        </button>
      )}
      {tracks.length > 0 && (
        <section aria-label={t('songs')}>
          <div class="section-head">
            <h2>{t('songs')}</h2>
            {ticked.length > 0 && (
              <span class="selected">
                <span class="muted">{formatMessage('selectedN', { n: formatCount(ticked.length) })}</span>
                <button class="link" onClick={() => setSelection(new Set())}>
                  {t('clearSelection')}
                </button>
              </span>
            )}
            <span class="spacer" />
            <div class="actions track-tools">
              {ticked.length === 0 ? <Tip text={t('tickToDownload')}>{button}</Tip> : button}
              <FormatSelect compact />
            </div>
          </div>
          <TrackTable
            label={t('songs')}
            tracks={tracks}
            selection={selection}
            showAlbum
            onRowClick={onRowClick}
            onPlay={onPlay}
            onDownload={onDownload}
          />
        </section>
      )}
      {artists.length > 1 && (
        <section aria-label={t('artists')}>
          <h2>{t('artists')}</h2>
          <div class="cards">
            {artists.slice(0, CARDS).map((a) => (
              <button key={a.id} class="card artist-card" onClick={() => openArtist(a.id)}>
                <Cover src={a.image} size={150} round />
                <span class="card-title">{a.name}</span>
              </button>
            ))}
          </div>
        </section>
      )}
      {albums.length > 0 && (
        <section aria-label={t('albums')}>
          <h2>{t('albums')}</h2>
          <div class="cards">
            {albums.slice(0, CARDS).map((a) => (
              <button key={a.id} class="card" onClick={() => void submitSearch(webPlayerLink('album', a.id))}>
                <Cover src={a.image} size={150} />
                <span class="card-title">{a.name}</span>
                <span class="card-sub muted">{a.subtitle ?? ''}</span>
              </button>
            ))}
          </div>
        </section>
      )}
    </section>
  );
}
