// Shows a downloaded file in the system's file manager from a track row. Stands in for the
// downloads panel's reveal operation until the two are joined.
import * as native from '../native';
import { formatMessage, t } from '../strings';
import { showNotice } from '../shell/state';
import { messageOf } from './model';

export async function showFile(path: string): Promise<void> {
  try {
    if (!(await native.exists(path))) {
      showNotice(t('fileGone'));
      return;
    }
    await native.invoke('shell_reveal', { path });
  } catch (e) {
    showNotice(formatMessage('revealFailed', { message: messageOf(e) }));
  }
}
