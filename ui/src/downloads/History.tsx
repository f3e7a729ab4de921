// The sidebar's history of downloads: one entry per batch, newest first, each opening its batch
// view, with its batch menu.
import { memo } from 'preact/compat';
import { playerState } from '../player/state';
import { t } from '../strings';
import type { BatchSummary } from '../types';
import { MoreIcon, ServiceIcon } from '../shared/icons';
import { batches } from '../shared/queue';
import { currentView, menuPoint, openView } from '../shared/state';
import { Tip } from '../shared/Tooltip';
import { Cover, PlayingNote } from '../shared/widgets';
import { openBatchMenu, playingBatchId } from './actions';
import { progressPercent, sidebarStatus, sourceInfo } from './model';

const HistoryEntry = memo(function HistoryEntry({ b, active, playing }: { b: BatchSummary; active: boolean; playing: boolean }) {
  const info = sourceInfo(b.source);
  const status = sidebarStatus(b);
  const menu = (e: MouseEvent | KeyboardEvent) => {
    e.preventDefault();
    const at = menuPoint(e);
    openBatchMenu(at.x, at.y, b, null);
  };
  const percent = b.done ? 100 : progressPercent(b);
  // The tooltip holds the whole entry: the title, then the kind word and the status.
  const tip = `${b.title}\n${[info.kind ? t(info.kind) : '', status.text].filter(Boolean).join(' · ')}`;
  return (
    <li
      class={active ? 'history-entry active' : 'history-entry'}
      onContextMenu={menu}
      onKeyDown={(e) => {
        if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey)) menu(e);
      }}
    >
      <Tip text={tip} block>
        <button
          class="history-open"
          aria-current={active ? 'page' : undefined}
          onClick={() => openView({ kind: 'batch', batchId: b.id })}
        >
          {/* The text comes first so that the button's name starts with the title; the cover is
              drawn before it. */}
          <span class="history-text">
            <span class={playing ? 'title playing' : 'title'}>
              {b.title}
              {playing && <PlayingNote moving />}
            </span>
            <span class="history-line">
              {info.kind && <span class="kind-word">{t(info.kind)}</span>}
              <span class={status.warning ? 'status warning' : 'status'}>{status.text}</span>
            </span>
            {!b.done && (
              <span class="history-bar" role="progressbar" aria-label={b.title} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
                <span style={{ transform: `scaleX(${percent / 100})` }} />
              </span>
            )}
          </span>
          <span class="history-cover">
            <Cover src={b.cover} size={40} />
            {info.service && (
              <Tip text={t(info.service)}>
                <span class="service-badge" role="img" aria-label={t(info.service)}>
                  <ServiceIcon service={info.service} size={10} />
                </span>
              </Tip>
            )}
          </span>
        </button>
      </Tip>
      <button class="icon-button history-more" aria-label={t('moreActions')} onClick={menu}>
        <MoreIcon />
      </button>
    </li>
  );
});

/** The sidebar's section of downloads: the heading and the batches, newest first. */
export function History() {
  const shown = currentView.value;
  const playingId = playingBatchId.value;
  const playing = !!playerState.value?.playing;
  const list = batches.value;
  return (
    <section class="sidebar-section" aria-labelledby="history-heading">
      <h2 id="history-heading">{t('history')}</h2>
      {list.length === 0 ? (
        <p class="muted empty">{t('historyEmpty')}</p>
      ) : (
        <ul class="batches">
          {list.map((b) => (
            <HistoryEntry
              key={b.id}
              b={b}
              active={shown.kind === 'batch' && shown.batchId === b.id}
              playing={playing && playingId === b.id}
            />
          ))}
        </ul>
      )}
    </section>
  );
}
