// Minimise, maximise and close for the desktop window, which has no system title bar: the top
// bar is its title area. Not shown in a browser or on macOS (the system draws its own).
import { signal } from '@preact/signals';
import { inApp, invoke, isMac } from '../native';
import { t } from '../strings';
import { CloseIcon, MaximizeIcon, MinimizeIcon, RestoreIcon } from '../shared/icons';

const maximized = signal(false);

async function toggleMaximize() {
  maximized.value = await invoke<boolean>('window_toggle_maximize');
}

export function WindowControls() {
  if (!inApp || isMac) return null;
  return (
    <div class="window-controls no-drag">
      <button class="icon-button" aria-label={t('minimizeWindow')} onClick={() => void invoke('window_minimize')}>
        <MinimizeIcon />
      </button>
      <button
        class="icon-button"
        aria-label={maximized.value ? t('restoreWindow') : t('maximizeWindow')}
        onClick={() => void toggleMaximize()}
      >
        {maximized.value ? <RestoreIcon /> : <MaximizeIcon />}
      </button>
      <button class="icon-button" aria-label={t('closeWindow')} onClick={() => void invoke('window_close')}>
        <CloseIcon />
      </button>
    </div>
  );
}
