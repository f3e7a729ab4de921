// Page start, in order: theme (already set by theme.js before the first frame), settings,
// the frame, the engine and play cache, then the link given in KELVORA_OPEN.
import * as native from '../native';
import { installClipboardPickUp, installShortcuts } from './keyboard';
import { onNotice } from '../downloads/reveal';
import { watchFollows } from '../follows/state';
import { startQueueModel } from '../shared/queue';
import { ensureEngine, followBrowserHistory, loadSettings, searchText, showNotice, submitSearch, watchEngine } from '../shared/state';
import { watchPlayer } from '../shared/player';
import { followTheme } from './theme';
import { loadAppVersion } from '../settings/state';
import { startUpdates } from '../settings/update';

export async function start(): Promise<void> {
  // On a Mac the window's buttons sit over the top-left corner of the page.
  if (native.isMac) document.documentElement.classList.add('mac');
  installShortcuts();
  // A reload shows the views it had; the link given at start was opened then.
  const restored = followBrowserHistory();
  onNotice((message) => showNotice(message));
  followTheme();
  void loadAppVersion();
  void startUpdates();
  try {
    await loadSettings();
  } catch (e) {
    showNotice(String(e));
    return;
  }
  if (native.hasHost) {
    // Texts the core has for the person (a list it could not read and set aside …).
    await native.listen('notice', (n: { text?: string }) => n.text && showNotice(n.text));
    await Promise.all([watchEngine(), watchPlayer(), startQueueModel(), watchFollows()]);
    // Downloads need the engine in the window and under `kelvora serve` alike.
    ensureEngine();
    native.invoke('clear_play_cache').catch(() => {});
    installClipboardPickUp();
  }
  const open = restored ? null : await native.invoke<string | null>('start_link').catch(() => null);
  if (open) {
    searchText.value = open;
    await submitSearch(open);
  }
}
