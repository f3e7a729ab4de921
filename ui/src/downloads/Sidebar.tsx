// The sidebar: its drag strip, the history of downloads (newest first), and at its foot the
// engine's lines, the update note and the Settings item.
import { memo } from 'preact/compat';
import { isMac, inApp } from '../native';
import { playerState } from '../player/state';
import { formatMessage, t } from '../strings';
import type { BatchSummary } from '../types';
import { AppleMusicIcon, GearIcon, MoreIcon, SpotifyIcon } from '../shell/icons';
import { batches } from '../shell/queue';
import { closeContextMenu, currentView, drawerOpen, engine, openView } from '../shell/state';
import { Tip } from '../shell/Tooltip';
import { Cover, PlayingNote } from '../shell/widgets';
import { openBatchMenu, playingBatchId } from './actions';
import { progressPercent, sidebarStatus, sourceInfo, type Service } from './model';
import { UpdateNote } from '../settings/UpdateNote';

export const ServiceIcon = ({ service, size }: { service: Service; size?: number }) =>
  service === 'apple' ? <AppleMusicIcon size={size} /> : <SpotifyIcon size={size} />;

const HistoryEntry = memo(function HistoryEntry({ b, active, playing }: { b: BatchSummary; active: boolean; playing: boolean }) {
  const info = sourceInfo(b.source);
  const status = sidebarStatus(b);
  const menu = (e: MouseEvent) => {
    e.preventDefault();
    openBatchMenu(e.clientX, e.clientY, b, null);
  };
  const percent = b.done ? 100 : progressPercent(b);
  return (
    <li class={active ? 'history-entry active' : 'history-entry'} onContextMenu={menu}>
      <Tip text={b.title} block>
        <button
          class="history-open"
          aria-label={b.title}
          aria-describedby={`history-line-${b.id}`}
          aria-current={active ? 'page' : undefined}
          onClick={() => openView({ kind: 'batch', batchId: b.id })}
        >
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
          <span class="history-text">
            <span class={playing ? 'title playing' : 'title'}>
              {playing && <PlayingNote moving />}
              {b.title}
            </span>
            <span class="history-line" id={`history-line-${b.id}`}>
              {info.kind && <span class="kind-word">{t(info.kind)}</span>}
              <span class={status.warning ? 'status warning' : 'status'}>{status.text}</span>
            </span>
            {!b.done && (
              <span class="history-bar" role="progressbar" aria-label={b.title} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
                <span style={{ width: `${percent}%` }} />
              </span>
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

function EngineLines() {
  const e = engine.value;
  if (!e) return null;
  return (
    <>
      {inApp && e.installing && <p class="engine-line">{formatMessage('preparing', { p: Math.round(e.progress ?? 0) })}</p>}
      {!e.installing && e.error && !e.ytdlp && <p class="engine-line warning">{formatMessage('engineFailed', { message: e.error })}</p>}
      {!e.installing && e.ytdlp && !e.runtime && e.runtimeError && (
        <p class="engine-line warning">{formatMessage('runtimeFailed', { message: e.runtimeError })}</p>
      )}
    </>
  );
}

export function Sidebar() {
  const shown = currentView.value;
  const tip = `${t('settings')} (${isMac ? '⌘' : 'Ctrl+'},)`;
  const playingId = playingBatchId.value;
  const playing = !!playerState.value?.playing;
  const list = batches.value;
  return (
    <nav class="sidebar" aria-label={t('history')}>
      <div class="sidebar-strip drag" />
      <h2>{t('history')}</h2>
      <div class="history-scroll">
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
      </div>
      <footer class="sidebar-foot">
        <EngineLines />
        <UpdateNote />
        <button
          class={drawerOpen.value ? 'sidebar-item active' : 'sidebar-item'}
          aria-label={tip}
          aria-pressed={drawerOpen.value}
          onClick={() => {
            closeContextMenu();
            drawerOpen.value = !drawerOpen.value;
          }}
        >
          <GearIcon />
          <span>{t('settings')}</span>
        </button>
      </footer>
    </nav>
  );
}
