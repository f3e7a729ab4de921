// The update status in the settings drawer's footer, after the application's version.
import { formatMessage, t } from '../strings';
import { checkForUpdate, updateState } from './update';

export function UpdateStatus() {
  const s = updateState.value;
  if (s.ready) return <span class="update-status">{formatMessage('updateReady', { version: s.ready })}</span>;
  if (s.downloading) return <span class="update-status">{formatMessage('updateDownloading', { version: s.downloading })}</span>;
  const label =
    s.checked === 'checking'
      ? t('checkingUpdates')
      : s.checked === 'latest'
        ? t('upToDate')
        : s.checked === 'failed'
          ? t('updateFailed')
          : t('checkUpdates');
  return (
    <button class="link update-status" disabled={s.checked === 'checking'} onClick={() => void checkForUpdate()}>
      {label}
    </button>
  );
}
