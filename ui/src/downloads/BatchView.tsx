// One download batch: its header, buttons and the table of its items. The table draws only the
// rows in view, so a batch of thousands of items scrolls and updates smoothly.
import { memo } from 'preact/compat';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { formatDuration } from '../format';
import { player, playerState } from '../player/state';
import { showInFolderText, t } from '../strings';
import type { QueueItem } from '../types';
import { BlockedIcon, CheckIcon, FolderIcon, MoreIcon, PauseIcon, PlayIcon, RetryIcon, ServiceIcon, Spinner, WarningIcon } from '../shared/icons';
import { batches, watchBatch } from '../shared/queue';
import { Tip } from '../shared/Tooltip';
import { Cover, PlayingNote, ProgressRing } from '../shared/widgets';
import { openBatchMenu, pickCandidate, playBatch, retryFailed, retryItem } from './actions';
import { canReveal, candidatesOf, countsLine, hasRetryable, itemStatus, itemSubtitle, sourceInfo, type Candidate } from './model';
import { revealBatch, revealFile } from './reveal';
import { CANDIDATE_HEIGHT, ROW_HEIGHT, visibleRange } from './rows';

const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

function NumberCell({ item, n, current, moving, batchId }: { item: QueueItem; n: number; current: boolean; moving: boolean; batchId: string }) {
  if (current) return <PlayingNote moving={moving} />;
  let mark;
  switch (item.state) {
    case 'downloading':
      mark = <ProgressRing progress={item.progress ?? 0} label={`${n}`} />;
      break;
    case 'encoding':
      mark = <ProgressRing progress={100} label={`${n}`} />;
      break;
    case 'queued':
    case 'matching':
      mark = <Spinner />;
      break;
    case 'failed':
      mark = <WarningIcon />;
      break;
    case 'cancelled':
      mark = <BlockedIcon />;
      break;
    default:
      mark = <CheckIcon small />;
  }
  return (
    <>
      <span class="item-mark">{mark}</span>
      <button class="icon-button item-play" aria-label={t('play')} onClick={() => playBatch(batchId, item.key)}>
        <PlayIcon />
      </button>
    </>
  );
}

interface RowProps {
  item: QueueItem;
  n: number;
  top: number;
  current: boolean;
  moving: boolean;
  open: boolean;
  batchId: string;
  onToggleCandidates: (key: string) => void;
}

/** A tooltip for a whole row (its error), shown once the pointer has rested 350 ms on it. */
function useRowTip(text: string | null) {
  const [shown, setShown] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  if (!text) return { handlers: {}, tip: null };
  const leave = () => {
    window.clearTimeout(timer.current);
    setShown(false);
  };
  return {
    handlers: {
      onPointerEnter: () => {
        window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => setShown(true), 350);
      },
      onPointerLeave: leave,
      onPointerDown: leave,
    },
    tip: shown ? (
      <span class="tooltip row-tip" role="tooltip">
        {text}
      </span>
    ) : null,
  };
}

const ItemRow = memo(function ItemRow({ item, n, top, current, moving, open, batchId, onToggleCandidates }: RowProps) {
  const failed = item.state === 'failed';
  const rowTip = useRowTip(failed && item.error ? item.error : null);
  const candidates = candidatesOf(item);
  const title = (
    <span class="item-title">
      <span class={current ? 'title playing' : 'title'}>{item.track.title}</span>
      <span class={failed && item.error ? 'sub warning' : 'sub'}>{itemSubtitle(item)}</span>
    </span>
  );
  let action = null;
  if (item.path) {
    const label = showInFolderText();
    action = (
      <Tip text={label}>
        <button class="icon-button" aria-label={label} onClick={() => void revealFile(item.path!)}>
          <FolderIcon />
        </button>
      </Tip>
    );
  } else if (failed || item.state === 'cancelled') {
    action = (
      <Tip text={t('retry')}>
        <button class="icon-button" aria-label={t('retry')} onClick={() => retryItem(item.key)}>
          <RetryIcon />
        </button>
      </Tip>
    );
  }
  return (
    <div
      role="row"
      aria-rowindex={n + 1}
      aria-label={item.track.title}
      class={`item-row${current ? ' current' : ''}${failed ? ' failed' : ''}`}
      style={{ top: `${top}px` }}
      onDblClick={() => playBatch(batchId, item.key)}
      {...rowTip.handlers}
    >
      <span role="cell" class="num">
        <NumberCell item={item} n={n} current={current} moving={moving} batchId={batchId} />
      </span>
      <span role="cell" class="item-cover">
        <Cover src={(item.track.thumbnail as string | undefined) || item.track.cover} size={40} />
      </span>
      <span role="cell" class="item-main">{title}</span>
      <span role="cell" class="item-status">
        <span>{itemStatus(item)}</span>
        {candidates.length > 0 && (
          <button class="link" aria-expanded={open} onClick={() => onToggleCandidates(item.key)}>
            {t('pick')}
          </button>
        )}
      </span>
      <span role="cell" class="item-time">{formatDuration(item.track.durationMs)}</span>
      <span role="cell" class="item-action">{action}</span>
      {rowTip.tip}
    </div>
  );
});

function CandidateList({ item, top, onChosen }: { item: QueueItem; top: number; onChosen: () => void }) {
  const list = candidatesOf(item);
  return (
    <div class="candidates" role="group" aria-label={t('pick')} style={{ top: `${top}px`, height: `${list.length * CANDIDATE_HEIGHT + 8}px` }}>
      {list.map((c: Candidate, i) => {
        const muted = [c.artists?.[0], c.duration ? formatDuration(c.duration * 1000) : ''].filter(Boolean).join(' · ');
        return (
          <button
            key={`${c.url}-${i}`}
            class="candidate"
            onClick={() => {
              onChosen();
              pickCandidate(item.key, c);
            }}
          >
            <span class="title">{c.title}</span>
            <span class="sub">{muted}</span>
          </button>
        );
      })}
    </div>
  );
}

function ItemTable({ items, batchId }: { items: QueueItem[]; batchId: string }) {
  const body = useRef<HTMLDivElement>(null);
  const [range, setRange] = useState({ first: 0, last: 40 });
  const [openKey, setOpenKey] = useState<string | null>(null);
  const current = playerState.value?.current ?? null;
  const moving = !!playerState.value?.playing;

  const openIndex = openKey ? items.findIndex((it) => it.key === openKey) : -1;
  const openItem = openIndex >= 0 ? items[openIndex] : null;
  const openCandidates = openItem ? candidatesOf(openItem).length : 0;
  const extra = openCandidates > 0 ? openCandidates * CANDIDATE_HEIGHT + 8 : 0;
  const extraAt = extra > 0 ? openIndex : -1;

  useLayoutEffect(() => {
    const el = body.current;
    const scroller = el?.closest('.view-area') as HTMLElement | null;
    if (!el || !scroller) return;
    let frame = 0;
    const measure = () => {
      frame = 0;
      const offset = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
      const next = visibleRange(scroller.scrollTop, scroller.clientHeight, offset, items.length, extraAt, extra);
      setRange((r) => (r.first === next.first && r.last === next.last ? r : next));
    };
    const later = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    measure();
    scroller.addEventListener('scroll', later, { passive: true });
    window.addEventListener('resize', later);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      scroller.removeEventListener('scroll', later);
      window.removeEventListener('resize', later);
    };
  }, [items.length, extraAt, extra]);

  const toggle = useCallback((key: string) => setOpenKey((k) => (k === key ? null : key)), []);
  const rows = [];
  for (let i = range.first; i < Math.min(range.last, items.length); i++) {
    const it = items[i];
    const top = i * ROW_HEIGHT + (extraAt >= 0 && i > extraAt ? extra : 0);
    const isCurrent = !!current && current.id === it.track.id;
    rows.push(
      <ItemRow
        key={it.key}
        item={it}
        n={i + 1}
        top={top}
        current={isCurrent}
        moving={isCurrent && moving}
        open={openKey === it.key}
        batchId={batchId}
        onToggleCandidates={toggle}
      />,
    );
    if (it.key === openKey && extra > 0)
      rows.push(<CandidateList key={`${it.key}-candidates`} item={it} top={top + ROW_HEIGHT} onChosen={() => setOpenKey(null)} />);
  }
  return (
    <div role="table" class="item-table" aria-label={t('tracksHeading')} aria-rowcount={items.length + 1}>
      <div role="row" class="item-row head" aria-rowindex={1}>
        <span role="columnheader" class="num">#</span>
        <span role="columnheader" class="item-cover" aria-hidden="true" />
        <span role="columnheader">{t('colTitle')}</span>
        <span role="columnheader">{t('colStatus')}</span>
        <span role="columnheader" class="item-time">{t('colTime')}</span>
        <span role="columnheader" class="item-action" />
      </div>
      <div ref={body} class="item-body" style={{ height: `${items.length * ROW_HEIGHT + extra}px` }}>
        {rows}
      </div>
    </div>
  );
}

export function BatchView({ batchId }: { batchId: string }) {
  const [watch] = useState(() => watchBatch(batchId));
  useEffect(() => watch.stop, [watch]);
  const batch = batches.value.find((b) => b.id === batchId);
  const items = watch.items.value;
  if (!batch) return <section class="page batch-view" />;
  const info = sourceInfo(batch.source);
  const state = playerState.value;
  const current = state?.current ?? null;
  const ours = !!current && !!items?.some((it) => it.track.id === current.id);
  const playing = ours && !!state?.playing;
  const revealLabel = showInFolderText();
  const revealable = canReveal(batch, items);
  const when = batch.done && batch.createdAt ? dateTime.format(new Date(batch.createdAt)) : t('downloading');
  const more = (e: MouseEvent) => openBatchMenu(e.clientX, e.clientY, batch, items);
  return (
    <section class="page batch-view" aria-label={batch.title}>
      <header class="page-header">
        <Cover src={batch.cover} size={160} />
        <div>
          <p class="kind batch-source">
            {info.service && (
              <>
                <ServiceIcon service={info.service} />
                <span>{t(info.service)}</span>
                {info.kind && <span>{` · ${t(info.kind)}`}</span>}
                <span>{' · '}</span>
              </>
            )}
            <span>{when}</span>
          </p>
          <h1>{batch.title}</h1>
          <p class="meta">{countsLine(batch)}</p>
        </div>
      </header>
      <div class="actions">
        <button
          class="round-play"
          aria-label={playing ? t('pause') : t('play')}
          disabled={batch.total === 0}
          onClick={() => (ours ? void player.toggle() : playBatch(batch.id))}
        >
          {playing ? <PauseIcon /> : <PlayIcon />}
        </button>
        <button class="icon-button" aria-label={t('moreActions')} onClick={more}>
          <MoreIcon />
        </button>
      </div>
      <div class="tracks-heading">
        <h2>{t('tracksHeading')}</h2>
        <div class="spacer" />
        {hasRetryable(batch) && (
          <button class="ghost" onClick={() => retryFailed(batch.id)}>
            <RetryIcon />
            <span>{t('retryFailed')}</span>
          </button>
        )}
        <button class="ghost" disabled={!revealable} onClick={() => void revealBatch(batch, items)}>
          <FolderIcon />
          <span>{revealLabel}</span>
        </button>
      </div>
      {items && <ItemTable items={items} batchId={batch.id} />}
    </section>
  );
}
