// The track table of the collection and search pages. Only the rows inside the view's scroller
// (and a few beyond each edge) are drawn; every row has the same height, so the rows above and
// below are stood in for by the list's padding.
import { memo } from 'preact/compat';
import { useCallback, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { formatCount, formatDuration } from '../format';
import * as native from '../native';
import { playerState } from '../player/state';
import { formatMessage, showInFolderText, t } from '../strings';
import { CheckIcon, DownloadIcon, FolderIcon, PlayIcon, Spinner, WarningIcon } from '../shared/icons';
import { showContextMenu, showNotice } from '../shared/state';
import { Tip } from '../shared/Tooltip';
import { Cover, PlayingNote, ProgressRing } from '../shared/widgets';
import type { Track } from '../types';
import { messageOf } from './model';
import { revealFile } from '../downloads/reveal';
import { useTrackStatus, type LatestItem } from './status';

export const ROW_HEIGHT = 56;
const OVERSCAN = 8;

export interface TrackTableProps {
  tracks: Track[];
  selection: ReadonlySet<string>;
  showAlbum: boolean;
  albumNames?: ReadonlyMap<string, string>;
  onRowClick: (index: number, shift: boolean) => void;
  onPlay: (index: number) => void;
  onDownload: (index: number) => void;
}

/** The nearest ancestor that scrolls. */
function scrollerOf(el: HTMLElement): HTMLElement {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === 'auto' || y === 'scroll') return p;
  }
  return document.scrollingElement as HTMLElement;
}

/** The rows [start, end) that the scroller shows of a body of `count` rows. */
function useVisibleRange(body: { current: HTMLElement | null }, count: number): [number, number] {
  const initial = Math.min(count, Math.ceil(window.innerHeight / ROW_HEIGHT) + OVERSCAN);
  const [range, setRange] = useState<[number, number]>([0, initial]);
  const measure = useCallback(() => {
    const el = body.current;
    if (!el) return;
    const scroller = scrollerOf(el);
    const view = scroller.getBoundingClientRect();
    const top = el.getBoundingClientRect().top - view.top; // the body's top inside the view
    const first = Math.floor(-top / ROW_HEIGHT) - OVERSCAN;
    const last = Math.ceil((scroller.clientHeight - top) / ROW_HEIGHT) + OVERSCAN;
    const start = Math.max(0, Math.min(count, first));
    const end = Math.max(start, Math.min(count, last));
    setRange((r) => (r[0] === start && r[1] === end ? r : [start, end]));
  }, [count]);
  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    measure();
    const scroller = scrollerOf(el);
    scroller.addEventListener('scroll', measure, { passive: true });
    window.addEventListener('resize', measure);
    const resized = new ResizeObserver(measure);
    resized.observe(scroller);
    return () => {
      scroller.removeEventListener('scroll', measure);
      window.removeEventListener('resize', measure);
      resized.disconnect();
    };
  }, [measure]);
  return range;
}

const artistsOf = (track: Track) => (track.artists ?? []).map((a) => a.name).join(', ');

function retry(key: string): void {
  native.invoke('retry', { key }).catch((e) => showNotice(messageOf(e)));
}

interface RowProps {
  track: Track;
  index: number;
  ticked: boolean;
  current: boolean;
  loading: boolean;
  playing: boolean;
  latest?: LatestItem;
  file?: string;
  showPlays: boolean;
  showAlbum: boolean;
  album: string;
  onRowClick: (index: number, shift: boolean) => void;
  onPlay: (index: number) => void;
  onDownload: (index: number) => void;
}

function NumberCell({ index, ticked, current, loading, playing, latest, file }: RowProps) {
  if (current && loading) return <Spinner />;
  if (current) return <PlayingNote moving={playing} />;
  const state = latest?.state;
  if (state === 'downloading') return <ProgressRing progress={latest!.progress} label={t('state.downloading')} />;
  if (state === 'encoding') return <ProgressRing progress={100} label={t('state.encoding')} />;
  if (state === 'queued' || state === 'matching') return <Spinner />;
  if (state === 'failed')
    return (
      <Tip text={latest!.error || t('state.failed')}>
        <button
          class="icon-button warn"
          aria-label={t('retry')}
          onClick={(e) => {
            e.stopPropagation();
            retry(latest!.key);
          }}
        >
          <WarningIcon />
        </button>
      </Tip>
    );
  if (state === 'done' || state === 'skipped' || file)
    return (
      <span class="have" role="img" aria-label={t('state.done')}>
        <CheckIcon />
      </span>
    );
  if (ticked)
    return (
      <span class="ticked-mark" aria-hidden="true">
        <CheckIcon small />
      </span>
    );
  return <span class="position">{index + 1}</span>;
}

const Row = memo(function Row(props: RowProps) {
  const { track, index, ticked, current, showPlays, showAlbum, album, file } = props;
  const stop = (e: Event) => e.stopPropagation();
  const downloadOne = formatMessage('downloadN', { n: 1 });
  return (
    <div
      role="row"
      aria-rowindex={index + 2}
      aria-selected={ticked}
      aria-current={current ? 'true' : undefined}
      aria-label={track.title}
      class={`track-row${ticked ? ' ticked' : ''}${current ? ' current' : ''}`}
      style={{ top: `${index * ROW_HEIGHT}px` }}
      onClick={(e) => props.onRowClick(index, e.shiftKey)}
      onDblClick={() => props.onPlay(index)}
      onMouseDown={(e) => {
        if (e.shiftKey) e.preventDefault(); // no text selection on Shift-click
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        showContextMenu(e.clientX, e.clientY, [
          { label: t('play'), run: () => props.onPlay(index) },
          { label: downloadOne, run: () => props.onDownload(index) },
        ]);
      }}
    >
      <div role="cell" class="c-num">
        <NumberCell {...props} />
      </div>
      <div role="cell" class="c-cover">
        <Cover src={(track.thumbnail as string | undefined) || track.cover} size={40} />
        {!current && (
          <button
            class="icon-button row-play"
            aria-label={t('play')}
            onClick={(e) => {
              stop(e);
              props.onPlay(index);
            }}
            onDblClick={stop}
          >
            <PlayIcon />
          </button>
        )}
      </div>
      <div role="cell" class="c-title">
        <div class="t-title">
          <span class="t-name">{track.title}</span>
          {track.explicit && (
            <span class="explicit">E</span>
          )}
        </div>
        <div class="t-artists muted">{artistsOf(track)}</div>
      </div>
      {showPlays && (
        <div role="cell" class="c-plays muted">
          {typeof track.playcount === 'number' ? formatCount(track.playcount) : ''}
        </div>
      )}
      <div role="cell" class="c-time muted">
        {formatDuration(track.durationMs)}
      </div>
      {showAlbum && (
        <div role="cell" class="c-album muted">
          {album}
        </div>
      )}
      <div role="cell" class="c-act">
        {file ? (
          <Tip text={showInFolderText()}>
            <button
              class="icon-button"
              aria-label={showInFolderText()}
              onClick={(e) => {
                stop(e);
                void revealFile(file);
              }}
              onDblClick={stop}
            >
              <FolderIcon />
            </button>
          </Tip>
        ) : (
          <Tip text={downloadOne}>
            <button
              class="icon-button"
              aria-label={downloadOne}
              onClick={(e) => {
                stop(e);
                props.onDownload(index);
              }}
              onDblClick={stop}
            >
              <DownloadIcon />
            </button>
          </Tip>
        )}
      </div>
    </div>
  );
});

export function TrackTable({ tracks, selection, showAlbum, albumNames, onRowClick, onPlay, onDownload }: TrackTableProps) {
  const body = useRef<HTMLDivElement>(null);
  const [start, end] = useVisibleRange(body, tracks.length);
  const status = useTrackStatus(tracks);
  const player = playerState.value;
  const currentId = player?.current?.id ?? null;
  const showPlays = tracks.some((x) => typeof x.playcount === 'number');
  const columns = [
    '48px',
    '64px',
    'minmax(0, 1fr)',
    showPlays ? '150px' : '',
    '80px',
    showAlbum ? 'minmax(0, 0.55fr)' : '',
    '44px',
  ]
    .filter(Boolean)
    .join(' ');

  const rows = [];
  for (let i = start; i < end && i < tracks.length; i++) {
    const track = tracks[i];
    const current = track.id === currentId;
    const album = track.album || (track.albumId ? albumNames?.get(track.albumId as string) : '') || '';
    rows.push(
      <Row
        key={track.id}
        track={track}
        index={i}
        ticked={selection.has(track.id)}
        current={current}
        loading={current && !!player?.loading}
        playing={current && !!player?.playing}
        latest={status.latest[track.id]}
        file={status.files[track.id]}
        showPlays={showPlays}
        showAlbum={showAlbum}
        album={album}
        onRowClick={onRowClick}
        onPlay={onPlay}
        onDownload={onDownload}
      />,
    );
  }

  return (
    <div role="table" class="track-table" aria-rowcount={tracks.length + 1} style={{ '--columns': columns }}>
      <div role="rowgroup" class="track-head">
        <div role="row" class="track-row head" aria-rowindex={1}>
          <div role="columnheader" class="c-num">
            #
          </div>
          <div role="columnheader" class="c-cover" />
          <div role="columnheader" class="c-title">
            {t('colTitle')}
          </div>
          {showPlays && (
            <div role="columnheader" class="c-plays">
              {t('colPlaying')}
            </div>
          )}
          <div role="columnheader" class="c-time">
            {t('colTime')}
          </div>
          {showAlbum && (
            <div role="columnheader" class="c-album">
              {t('colAlbum')}
            </div>
          )}
          <div role="columnheader" class="c-act" />
        </div>
      </div>
      <div role="rowgroup" class="track-body" ref={body} style={{ height: `${tracks.length * ROW_HEIGHT}px` }}>
        {rows}
      </div>
    </div>
  );
}
