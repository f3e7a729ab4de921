// The sidebar: its drag strip, its sections (one component each, in SECTIONS: the followed
// collections and the history of downloads) and its foot (FOOT: the engine's lines, the update note and the Settings
// item). A screen that adds a section to the sidebar adds its component to a list here.
import type { ComponentType } from 'preact';
import { History } from '../downloads/History';
import { Following } from '../follows/Following';
import { isMac } from '../native';
import { EngineLines } from '../settings/EngineLines';
import { UpdateNote } from '../settings/UpdateNote';
import { GearIcon } from '../shared/icons';
import { closeContextMenu, drawerOpen, sidebarOverlay } from '../shared/state';
import { t } from '../strings';

function SettingsItem() {
  const tip = `${t('settings')} (${isMac ? '⌘' : 'Ctrl+'},)`;
  return (
    <button
      class={drawerOpen.value ? 'sidebar-item active' : 'sidebar-item'}
      aria-label={tip}
      aria-pressed={drawerOpen.value}
      onClick={() => {
        closeContextMenu();
        sidebarOverlay.value = false;
        drawerOpen.value = !drawerOpen.value;
      }}
    >
      <GearIcon />
      <span>{t('settings')}</span>
    </button>
  );
}

const SECTIONS: ComponentType[] = [Following, History];
const FOOT: ComponentType[] = [EngineLines, UpdateNote, SettingsItem];

export function Sidebar() {
  return (
    <nav class="sidebar" aria-label={t('history')}>
      <div class="sidebar-strip drag" />
      <div class="sidebar-scroll">
        {SECTIONS.map((Section, i) => (
          <Section key={i} />
        ))}
      </div>
      <footer class="sidebar-foot">
        {FOOT.map((Part, i) => (
          <Part key={i} />
        ))}
      </footer>
    </nav>
  );
}
