// Shortcuts for the whole window, and the clipboard pick-up when the window gains focus.
import * as native from '../native';
import { playerState } from '../shared/player';
import { closeContextMenu, drawerOpen, goBack, goForward, menu, nowPlayingOpen, searchText, sidebarOverlay, toggleSidebar, togglePlayback } from '../shared/state';

/**
 * Whether the focused element acts on Space itself: a text field types it, a button, row,
 * switch or menu item is pressed by it. Only elsewhere does Space play or pause.
 */
export function onControl(el: Element | null): boolean {
  if (!el || el === document.body || el === document.documentElement) return false;
  if ((el as HTMLElement).isContentEditable) return true;
  return el.matches(
    'button, a[href], input, select, textarea, summary, [role=button], [role=row], [role=gridcell], [role=menuitem], [role=tab], [role=switch], [role=checkbox], [role=option], [role=listbox], [role=slider]',
  );
}

export function installShortcuts(): void {
  window.addEventListener('keydown', (e) => {
    const mod = e.metaKey || e.ctrlKey;
    if (e.key === 'Escape') {
      if (menu.value) return; // the menu closes itself first
      // Another modal dialog (the engine set-up screen) keeps Escape; the drawer and the
      // now-playing view close on it.
      if (document.querySelector('dialog[open], [role="dialog"][aria-modal="true"]:not(.drawer):not(.now-playing)')) return;
      drawerOpen.value = false;
      nowPlayingOpen.value = false;
      sidebarOverlay.value = false;
      return;
    }
    // Alt+Left and Alt+Right go back and forward, as in a browser.
    if (e.altKey && !mod && !e.shiftKey && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) {
      e.preventDefault();
      if (e.key === 'ArrowLeft') goBack();
      else goForward();
      return;
    }
    if (mod && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'b') {
      e.preventDefault();
      toggleSidebar();
      return;
    }
    if (mod && e.key === ',') {
      e.preventDefault();
      drawerOpen.value = !drawerOpen.value;
      return;
    }
    if (e.key === ' ' && !mod && !e.altKey && !onControl(document.activeElement) && playerState.value?.current) {
      e.preventDefault();
      togglePlayback();
    }
  });
  // The mouse's back and forward buttons (the browser's own handling is held back, so a press
  // moves once).
  window.addEventListener('mouseup', (e) => {
    if (e.button !== 3 && e.button !== 4) return;
    e.preventDefault();
    if (e.button === 3) goBack();
    else goForward();
  });
  // The page's own menus replace the browser's.
  window.addEventListener('contextmenu', (e) => e.preventDefault());
  window.addEventListener('blur', closeContextMenu);
  window.addEventListener('resize', closeContextMenu);
}

let lastClipboardLink: string | null = null;

/** On focus: a Spotify link on the clipboard goes into the search field (not submitted). */
export async function pickUpClipboard(): Promise<void> {
  let text = '';
  try {
    text = (await native.invoke<string>('shell_clipboard_text')) ?? '';
  } catch {
    text = '';
  }
  text = text.trim();
  if (!text || text === lastClipboardLink) return;
  const link = await native.invoke('spotify_link', { text }).catch(() => null);
  if (!link) return;
  lastClipboardLink = text;
  const current = searchText.value.trim();
  if (current) {
    const currentIsLink = await native.invoke('spotify_link', { text: current }).catch(() => null);
    if (!currentIsLink) return;
  }
  searchText.value = text;
}

export function installClipboardPickUp(): void {
  window.addEventListener('focus', () => void pickUpClipboard());
}
