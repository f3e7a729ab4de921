// The sidebar's note about a downloaded update: "Kelvora {version} is ready" and the restart
// button, held back while downloads run. It goes at the foot of the sidebar, above Settings.
import { formatMessage, t } from '../strings';
import './update.css';
import { queueBusy } from '../shell/queue';
import { installUpdate, updateState } from './update';

export function UpdateNote() {
  const s = updateState.value;
  if (!s.ready) return null;
  const busy = queueBusy.value;
  const label = s.installing ? t('updating') : busy ? t('restartAfterDownloads') : t('restartToUpdate');
  return (
    <div class="update-note" role="status">
      <p>{formatMessage('updateReady', { version: s.ready })}</p>
      <button class="primary" disabled={s.installing || busy} onClick={() => void installUpdate()}>
        {label}
      </button>
    </div>
  );
}
