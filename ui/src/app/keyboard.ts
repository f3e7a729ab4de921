// Shortcuts for the whole window, and the clipboard pick-up when the window gains focus.
import * as native from '../native';
import { playerState } from '../shared/player';
import { closeContextMenu, drawerOpen, menu, nowPlayingOpen, searchText, toggleSidebar, togglePlayback } from '../shared/state';

function inTextField(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag === 'INPUT') {
    const type = (el as HTMLInputElement).type;
    return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file', 'image'].includes(type);
  }
  return (el as HTMLElement).isContentEditable || el.getAttribute('role') === 'listbox';
}

export function installShortcuts(): void {
  window.addEventListener('keydown', (e) => {
    const mod = e.metaKey || e.ctrlKey;
    if (e.key === 'Escape') {
      if (menu.value) return; // the menu closes itself first
      if (document.querySelector('dialog[open], [role="dialog"][aria-modal="true"]:not(.drawer)')) return;
      drawerOpen.value = false;
      nowPlayingOpen.value = false;
      return;
    }
    if (mod && !e.shiftKey && !e.altKey && e.key.toLowerCase() === 'b') {
      e.preventDefault();
      void toggleSidebar();
      return;
    }
    if (mod && e.key === ',') {
      e.preventDefault();
      drawerOpen.value = !drawerOpen.value;
      return;
    }
    if (e.key === ' ' && !mod && !e.altKey && !inTextField(document.activeElement) && playerState.value?.current) {
      e.preventDefault();
      togglePlayback();
    }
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
