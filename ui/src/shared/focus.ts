// Focus for views that open over the others (the settings drawer, the now-playing view): they
// take the keyboard's focus when they open, keep Tab inside while open, and give the focus back
// to where it was when they close.
import { useLayoutEffect } from 'preact/hooks';

const FOCUSABLE =
  'button:not(:disabled), [href], input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

/** The elements of `root` that Tab reaches, in order. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

export function useFocusHold(root: { current: HTMLElement | null }): void {
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const before = document.activeElement as HTMLElement | null;
    (el.querySelector<HTMLElement>('[data-autofocus]') ?? tabbables(el)[0] ?? el).focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Tab') return;
      const list = tabbables(el);
      if (list.length === 0) return;
      const first = list[0];
      const last = list[list.length - 1];
      const here = document.activeElement;
      if (e.shiftKey && (here === first || !el.contains(here))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (here === last || !el.contains(here))) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      const here = document.activeElement;
      if (before?.isConnected && (!here || here === document.body || el.contains(here))) before.focus({ preventScroll: true });
    };
  }, []);
}
