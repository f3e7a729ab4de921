// The sidebar: its drag strip and settings button, and the history of downloads. The
// downloads panel fills it out.
import { isMac } from '../native';
import { t } from '../strings';
import { statusLine } from './BatchView';
import { GearIcon } from './icons';
import { batches } from './queue';
import { currentView, drawerOpen, openView } from './state';
import { Tip } from './Tooltip';

export function Sidebar() {
  const shown = currentView.value;
  const tip = `${t('settings')} (${isMac ? '⌘' : 'Ctrl+'},)`;
  return (
    <nav class="sidebar" aria-label={t('history')}>
      <div class="sidebar-strip drag">
        <div class="spacer" />
        <Tip text={tip}>
          <button
            class={drawerOpen.value ? 'icon-button no-drag active' : 'icon-button no-drag'}
            aria-label={tip}
            aria-pressed={drawerOpen.value}
            onClick={() => (drawerOpen.value = !drawerOpen.value)}
          >
            <GearIcon />
          </button>
        </Tip>
      </div>
      <h2>{t('history')}</h2>
      {batches.value.length === 0 ? (
        <p class="muted empty">{t('historyEmpty')}</p>
      ) : (
        <ul class="batches">
          {batches.value.map((b) => (
            <li key={b.id}>
              <button
                class={shown.kind === 'batch' && shown.batchId === b.id ? 'batch-row active' : 'batch-row'}
                onClick={() => openView({ kind: 'batch', batchId: b.id })}
              >
                <span class="title">{b.title}</span>
                <span class="muted">{statusLine(b)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </nav>
  );
}
