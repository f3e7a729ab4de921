// One download batch: its header, buttons and the table of its items. The table draws only the
// rows in view, so a batch of thousands of items scrolls and updates smoothly.
import { memo } from 'preact/compat';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { formatCount, formatDuration } from '../format';
import { player, playerState } from '../player/state';
import { formatMessage, showInFolderText, t } from '../strings';
import type { QueueItem } from '../types';
import { BlockedIcon, CheckIcon, FolderIcon, MoreIcon, PauseIcon, PlayIcon, RetryIcon, ServiceIcon, Spinner, WarningIcon } from '../shared/icons';
import { batches, queueLoaded, watchBatch } from '../shared/queue';
import { menuPoint } from '../shared/state';
import { Tip, useTooltip } from '../shared/Tooltip';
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
      mark = <ProgressRing progress={item.progress ?? 0} label={formatCount(n)} />;
      break;
    case 'encoding':
      mark = <ProgressRing progress={100} label={formatCount(n)} />;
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
  /** Opens or closes the row's candidate list; `keyboard` when pressed from the keyboard. */
  onToggleCandidates: (key: string, keyboard: boolean) => void;
}

const ItemRow = memo(function ItemRow({ item, n, top, current, moving, open, batchId, onToggleCandidates }: RowProps) {
  const failed = item.state === 'failed';
  // A failed row's tooltip is its error, placed by the title.
  const rowTip = useTooltip(failed && item.error ? item.error : null, (el) => el.querySelector('.item-main') ?? el);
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
      data-key={item.key}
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
          <button class="link" aria-expanded={open} onClick={(e) => onToggleCandidates(item.key, e.detail === 0)}>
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

/**
 * The candidates of a failed item, in a row of their own under it. It takes the keyboard's focus
 * when opened from the keyboard; Escape closes it and gives the focus back to its link.
 */
function CandidateList({ item, top, focus, onClose }: { item: QueueItem; top: number; focus: boolean; onClose: (chosen: boolean) => void }) {
  const list = candidatesOf(item);
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (focus) box.current?.querySelector<HTMLElement>('button')?.focus({ preventScroll: true });
  }, []);
  return (
    <div role="row" class="candidates" style={{ top: `${top}px`, height: `${list.length * CANDIDATE_HEIGHT + 8}px` }}>
      <div
        role="cell"
        class="candidates-cell"
        ref={box}
        onKeyDown={(e) => {
          const buttons = [...(box.current?.querySelectorAll<HTMLElement>('button') ?? [])];
          const at = buttons.indexOf(document.activeElement as HTMLElement);
          if (e.key === 'Escape') {
            e.preventDefault();
            e.stopPropagation();
            onClose(false);
          } else if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && at >= 0) {
            e.preventDefault();
            buttons[(at + (e.key === 'ArrowDown' ? 1 : buttons.length - 1)) % buttons.length].focus();
          }
        }}
      >
        <div role="group" aria-label={t('pick')} class="candidate-group">
          {list.map((c: Candidate, i) => {
            const muted = [c.artists?.[0], c.duration ? formatDuration(c.duration * 1000) : ''].filter(Boolean).join(' · ');
            return (
              <button
                key={`${c.url}-${i}`}
                class="candidate"
                onClick={() => {
                  onClose(true);
                  pickCandidate(item.key, c);
                }}
              >
                <span class="title">{c.title}</span>
                <span class="sub">{muted}</span>
              </button>
            );
          })}
        </div>
      </div>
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

  const focusList = useRef(false);
  const toggle = useCallback((key: string, keyboard: boolean) => {
    focusList.current = keyboard;
    setOpenKey((k) => (k === key ? null : key));
  }, []);
  // Closing the list gives the focus back to its row's link (when the focus was in the list).
  const closeCandidates = (key: string, chosen: boolean) => {
    const inList = !!document.activeElement?.closest('.candidates');
    setOpenKey(null);
    if (inList && !chosen)
      requestAnimationFrame(() => body.current?.querySelector<HTMLElement>(`[data-key="${CSS.escape(key)}"] .item-status .link`)?.focus());
  };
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
      rows.push(<CandidateList key={`${it.key}-candidates`} item={it} top={top + ROW_HEIGHT} focus={focusList.current} onClose={(chosen) => closeCandidates(it.key, chosen)} />);
  }
  return (
    <div role="table" class="item-table" aria-label={t('tracksHeading')} aria-rowcount={items.length + 1}>
      <div role="row" class="item-row head" aria-rowindex={1}>
        <span role="columnheader" class="num">#</span>
        <span role="columnheader" class="item-cover">
          <span class="visually-hidden">{t('colCover')}</span>
        </span>
        <span role="columnheader">{t('colTitle')}</span>
        <span role="columnheader">{t('colStatus')}</span>
        <span role="columnheader" class="item-time">{t('colTime')}</span>
        <span role="columnheader" class="item-action">
          <span class="visually-hidden">{t('colActions')}</span>
        </span>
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
  const loading = items === null || watch.loading.value;
  if (!batch)
    return (
      <section class="page batch-view">
        {queueLoaded.value && <p class="empty-state">{t('batchGone')}</p>}
      </section>
    );
  const info = sourceInfo(batch.source);
  const state = playerState.value;
  const current = state?.current ?? null;
  const ours = !!current && !!items?.some((it) => it.track.id === current.id);
  const playing = ours && !!state?.playing;
  const revealLabel = showInFolderText();
  const revealable = canReveal(batch, items);
  const when = batch.done && batch.createdAt ? dateTime.format(new Date(batch.createdAt)) : t('downloading');
  const more = (e: MouseEvent) => {
    const at = menuPoint(e);
    openBatchMenu(at.x, at.y, batch, items);
  };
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
          <h1 class={batch.title.length > 28 ? 'long' : undefined}>{batch.title}</h1>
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
        {loading && (
          <span class="loading-line" role="status">
            <Spinner />
            {formatMessage('loadingItems', { n: formatCount(items?.length ?? 0), total: formatCount(batch.total) })}
          </span>
        )}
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
