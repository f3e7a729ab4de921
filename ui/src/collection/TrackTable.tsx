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
  /** The table's accessible name (its section's heading). */
  label?: string;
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
  /** The row that takes the keyboard's focus when the table is tabbed into. */
  tabbable: boolean;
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

function NumberCell(props: RowProps) {
  const { index, ticked, current, loading, playing, latest, file } = props;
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
          tabIndex={props.tabbable ? 0 : -1}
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
  return <span class="row-number">{formatCount(index + 1)}</span>;
}

/** The menu of a row: play from it, download it. */
function rowMenu(props: RowProps, x: number, y: number) {
  showContextMenu(x, y, [
    { label: t('play'), run: () => props.onPlay(props.index) },
    { label: formatMessage('downloadN', { n: 1 }), run: () => props.onDownload(props.index) },
  ]);
}

const Row = memo(function Row(props: RowProps) {
  const { track, index, ticked, current, showPlays, showAlbum, album, file, tabbable } = props;
  const stop = (e: Event) => e.stopPropagation();
  const downloadOne = formatMessage('downloadN', { n: 1 });
  // Only the tabbable row's own buttons are in the tab order: a long table is one stop.
  const tab = tabbable ? 0 : -1;
  return (
    <div
      role="row"
      tabIndex={tab}
      data-index={index}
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
        rowMenu(props, e.clientX, e.clientY);
      }}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget) return;
        // A row acts on Space and Enter as a click does (Shift for a range); the menu key and
        // Shift+F10 open its menu.
        if (e.key === ' ' || e.key === 'Enter') {
          e.preventDefault();
          props.onRowClick(index, e.shiftKey);
        } else if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) {
          e.preventDefault();
          const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
          rowMenu(props, r.left + 48, r.bottom);
        }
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
            tabIndex={tab}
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
              tabIndex={tab}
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
              tabIndex={tab}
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

/** Fixed column widths (px) and the least a title keeps before optional columns give way. */
const COL = { num: 48, cover: 64, plays: 150, time: 80, act: 44, padding: 16 };
export const MIN_TITLE = 180;
/** The album column's share of what the fixed columns leave, against the title's 1. */
const ALBUM_SHARE = 0.55;

/**
 * The optional columns a table of `width` px shows: the play counts give way first, then the
 * album, so that the title keeps at least MIN_TITLE px (when the width allows it at all).
 */
export function columnsFor(width: number, wantPlays: boolean, wantAlbum: boolean): { plays: boolean; album: boolean } {
  const title = (plays: boolean, album: boolean) =>
    (width - COL.padding - COL.num - COL.cover - COL.time - COL.act - (plays ? COL.plays : 0)) / (album ? 1 + ALBUM_SHARE : 1);
  let plays = wantPlays;
  let album = wantAlbum;
  if (plays && title(plays, album) < MIN_TITLE) plays = false;
  if (album && title(plays, album) < MIN_TITLE) album = false;
  return { plays, album };
}

/** The width of an element, followed as it changes. */
function useWidth(el: { current: HTMLElement | null }): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useLayoutEffect(() => {
    const node = el.current;
    if (!node) return;
    setWidth(node.clientWidth);
    const seen = new ResizeObserver(() => setWidth(node.clientWidth));
    seen.observe(node);
    return () => seen.disconnect();
  }, []);
  return width;
}

export function TrackTable({ tracks, selection, showAlbum: wantAlbum, albumNames, label, onRowClick, onPlay, onDownload }: TrackTableProps) {
  const table = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const [start, end] = useVisibleRange(body, tracks.length);
  const status = useTrackStatus(tracks);
  const player = playerState.value;
  const currentId = player?.current?.id ?? null;
  const width = useWidth(table);
  const { plays: showPlays, album: showAlbum } = columnsFor(
    width,
    tracks.some((x) => typeof x.playcount === 'number'),
    wantAlbum,
  );
  const columns = [
    `${COL.num}px`,
    `${COL.cover}px`,
    'minmax(0, 1fr)',
    showPlays ? `${COL.plays}px` : '',
    `${COL.time}px`,
    showAlbum ? `minmax(0, ${ALBUM_SHARE}fr)` : '',
    `${COL.act}px`,
  ]
    .filter(Boolean)
    .join(' ');

  // The keyboard's row: arrows move it (scrolling it into view), and it is the table's one tab
  // stop; when it is scrolled out of the drawn rows, the first drawn row stands in.
  const [active, setActive] = useState(0);
  const focusWanted = useRef(false);
  const tabbable = active >= start && active < end ? active : start;
  useLayoutEffect(() => {
    if (!focusWanted.current) return;
    const row = body.current?.querySelector<HTMLElement>(`[data-index="${active}"]`);
    if (row) {
      focusWanted.current = false;
      row.focus({ preventScroll: true });
    }
  });
  const moveTo = (index: number) => {
    const i = Math.max(0, Math.min(tracks.length - 1, index));
    const el = body.current;
    if (!el || tracks.length === 0) return;
    const scroller = scrollerOf(el);
    const top = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop + i * ROW_HEIGHT;
    if (top < scroller.scrollTop) scroller.scrollTop = top;
    else if (top + ROW_HEIGHT > scroller.scrollTop + scroller.clientHeight) scroller.scrollTop = top + ROW_HEIGHT - scroller.clientHeight;
    focusWanted.current = true;
    setActive(i);
    return i;
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const row = (e.target as HTMLElement).closest?.('[data-index]') as HTMLElement | null;
    if (!row || e.target !== row || e.altKey || e.ctrlKey || e.metaKey) return;
    const i = Number(row.dataset.index);
    const page = Math.max(1, Math.floor((scrollerOf(row).clientHeight || ROW_HEIGHT) / ROW_HEIGHT) - 1);
    const to: Record<string, number> = { ArrowDown: i + 1, ArrowUp: i - 1, PageDown: i + page, PageUp: i - page, Home: 0, End: tracks.length - 1 };
    if (!(e.key in to)) return;
    e.preventDefault();
    const moved = moveTo(to[e.key]);
    // Shift with an arrow ticks on as Shift-click does.
    if (e.shiftKey && moved !== undefined && moved !== i) onRowClick(moved, true);
  };
  const onFocusIn = (e: FocusEvent) => {
    const row = (e.target as HTMLElement).closest?.('[data-index]') as HTMLElement | null;
    if (row) setActive(Number(row.dataset.index));
  };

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
        tabbable={i === tabbable}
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
    <div
      ref={table}
      role="table"
      class="track-table"
      aria-label={label}
      aria-rowcount={tracks.length + 1}
      style={{ '--columns': columns }}
      onKeyDown={onKeyDown}
      onFocusIn={onFocusIn}
    >
      <div role="rowgroup" class="track-head">
        <div role="row" class="track-row head" aria-rowindex={1}>
          <div role="columnheader" class="c-num">
            #
          </div>
          <div role="columnheader" class="c-cover">
            <span class="visually-hidden">{t('colCover')}</span>
          </div>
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
          <div role="columnheader" class="c-act">
            <span class="visually-hidden">{t('colActions')}</span>
          </div>
        </div>
      </div>
      <div role="rowgroup" class="track-body" ref={body} style={{ height: `${tracks.length * ROW_HEIGHT}px` }}>
        {rows}
      </div>
    </div>
  );
}
