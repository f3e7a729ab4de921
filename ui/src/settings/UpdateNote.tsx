// The sidebar's note about a downloaded update: "Kelvora {version} is ready" and the restart
// button, held back while downloads run. It goes at the foot of the sidebar, above Settings.
import { formatMessage } from '../strings';
import './update.css';
import { queueBusy } from '../shared/queue';
import { installUpdate, noteButton, updateState } from './update';

export function UpdateNote() {
  const s = updateState.value;
  if (!s.ready) return null;
  const button = noteButton(s, queueBusy.value);
  return (
    <div class="update-note" role="status">
      <p>{formatMessage('updateReady', { version: s.ready })}</p>
      <button class="primary" disabled={button.disabled} onClick={() => void installUpdate()}>
        {button.text}
      </button>
    </div>
  );
}
