import { isMac } from '../native';
import { t } from '../strings';
import { BackIcon, ForwardIcon, GearIcon, SidebarIcon } from '../shared/icons';
import { SearchForm } from './SearchForm';
import { canGoBack, canGoForward, currentView, drawerOpen, goBack, goForward, sidebarShown, toggleSidebar } from '../shared/state';
import { Tip } from '../shared/Tooltip';
import { WindowControls } from './WindowControls';

const mod = isMac ? '⌘' : 'Ctrl+';

export function TopBar() {
  const sidebarOn = sidebarShown.value;
  const sidebarTip = `${sidebarOn ? t('hideSidebar') : t('showSidebar')} (${mod}B)`;
  const settingsTip = `${t('settings')} (${mod},)`;
  return (
    <header class="topbar drag">
      <Tip text={sidebarTip}>
        <button class="icon-button no-drag" aria-label={sidebarTip} aria-expanded={sidebarOn} onClick={toggleSidebar}>
          <SidebarIcon />
        </button>
      </Tip>
      <button class="icon-button no-drag" aria-label="Back" disabled={!canGoBack.value} onClick={goBack}>
        <BackIcon />
      </button>
      <button class="icon-button no-drag" aria-label="Forward" disabled={!canGoForward.value} onClick={goForward}>
        <ForwardIcon />
      </button>
      {currentView.value.kind === 'home' ? <div class="spacer drag" /> : <div class="topbar-search no-drag"><SearchForm /></div>}
      {!sidebarOn && (
        <Tip text={settingsTip}>
          <button
            class={drawerOpen.value ? 'icon-button no-drag active' : 'icon-button no-drag'}
            aria-label={settingsTip}
            aria-pressed={drawerOpen.value}
            onClick={() => (drawerOpen.value = !drawerOpen.value)}
          >
            <GearIcon />
          </button>
        </Tip>
      )}
      <WindowControls />
    </header>
  );
}
