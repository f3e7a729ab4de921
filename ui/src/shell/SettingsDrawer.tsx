// The settings drawer's frame: backdrop, panel and the theme row. The drawer's other rows
// arrive with the settings screen.
import { t } from '../strings';
import { drawerOpen, settings, updateSettings } from './state';

export function SettingsDrawer() {
  if (!drawerOpen.value) return null;
  const s = settings.value;
  return (
    <div class="drawer-layer">
      <div class="backdrop" onMouseDown={() => (drawerOpen.value = false)} />
      <div class="drawer" role="dialog" aria-label={t('settings')}>
        <h2>{t('settings')}</h2>
        <label class="row">
          <span>{t('theme')}</span>
          <select
            value={s?.theme ?? 'dark'}
            onChange={(e) => void updateSettings({ theme: (e.target as HTMLSelectElement).value as 'system' | 'light' | 'dark' })}
          >
            <option value="system">{t('system')}</option>
            <option value="light">{t('light')}</option>
            <option value="dark">{t('dark')}</option>
          </select>
        </label>
      </div>
    </div>
  );
}
