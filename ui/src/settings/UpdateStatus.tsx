// The update status in the settings drawer's footer, after the application's version.
import { checkForUpdate, footerStatus, updateState } from './update';

export function UpdateStatus() {
  const status = footerStatus(updateState.value);
  if (!status.button) return <span class="update-status">{status.text}</span>;
  return (
    <button class="link update-status" disabled={status.disabled} onClick={() => void checkForUpdate()}>
      {status.text}
    </button>
  );
}
