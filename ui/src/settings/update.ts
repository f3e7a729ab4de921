// The page's view of self-updates: the core's update state (the `update` event), the checks
// and the install. In a plain browser (no host) the `preview-update` storage key stands in
// for a downloaded update, and nothing is ever installed.
import { signal } from '@preact/signals';
import * as native from '../native';
import { showNotice } from '../shared/state';
import { formatMessage, t } from '../strings';

export interface UpdateState {
  ready: string | null;
  downloading: string | null;
  installing: boolean;
  checked: 'idle' | 'checking' | 'latest' | 'failed';
  error?: string | null;
  /** A newer version this copy does not download, and where it comes from. */
  available?: string | null;
  availableFrom?: 'system' | 'window' | null;
}

export const updateState = signal<UpdateState>({ ready: null, downloading: null, installing: false, checked: 'idle' });

function preview(): string | null {
  try {
    return localStorage.getItem('preview-update');
  } catch {
    return null;
  }
}

/** Run once at page start: follows the core's state and starts its background checks (the
 * core runs them only in the desktop window). */
export async function startUpdates(): Promise<void> {
  if (!native.hasHost) {
    const text = preview();
    if (text) updateState.value = { ...updateState.value, ready: text, checked: 'idle' };
    return;
  }
  await native.listen('update', (s: UpdateState) => (updateState.value = s));
  try {
    updateState.value = await native.invoke<UpdateState>('update_start');
  } catch {
    // no updater: the footer keeps offering a check
  }
}

export async function checkForUpdate(): Promise<void> {
  if (!native.hasHost) {
    const text = preview();
    updateState.value = text
      ? { ...updateState.value, ready: text, checked: 'idle' }
      : { ...updateState.value, checked: 'latest' };
    return;
  }
  updateState.value = { ...updateState.value, checked: 'checking' };
  try {
    updateState.value = await native.invoke<UpdateState>('update_check');
  } catch {
    updateState.value = { ...updateState.value, checked: 'failed' };
  }
}

export async function installUpdate(): Promise<void> {
  if (!native.hasHost) return;
  try {
    await native.invoke('update_install');
  } catch (e) {
    // The update stays ready and the button is enabled again; the reason (a folder that
    // cannot be written, say) is worth a notice.
    showNotice(String(e));
  }
}

/** The settings footer's status: a plain text, or a link button (disabled while checking). */
export function footerStatus(s: UpdateState): { text: string; button: boolean; disabled: boolean } {
  if (s.ready) return { text: formatMessage('updateReady', { version: s.ready }), button: false, disabled: false };
  if (s.downloading) return { text: formatMessage('updateDownloading', { version: s.downloading }), button: false, disabled: false };
  if (s.available) {
    const key = s.availableFrom === 'window' ? 'updateFromWindow' : 'updateFromSystem';
    return { text: formatMessage(key, { version: s.available }), button: false, disabled: false };
  }
  const text =
    s.checked === 'checking'
      ? t('checkingUpdates')
      : s.checked === 'latest'
        ? t('upToDate')
        : s.checked === 'failed'
          ? t('updateFailed')
          : t('checkUpdates');
  return { text, button: true, disabled: s.checked === 'checking' };
}

/** The sidebar note's button; it never restarts by itself when the queue stops being busy. */
export function noteButton(s: UpdateState, queueBusy: boolean): { text: string; disabled: boolean } {
  const text = s.installing ? t('updating') : queueBusy ? t('restartAfterDownloads') : t('restartToUpdate');
  return { text, disabled: s.installing || queueBusy };
}
