// The context menu: measured invisibly first, then placed so it stays 8 px inside the window.
// It takes the keyboard's focus when it opens (the arrow keys, Home and End move through its
// items) and gives it back to where it was when it closes.
import { createPortal } from 'preact/compat';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { layerOf } from '../shared/Tooltip';
import { closeContextMenu, menu, type MenuItem } from '../shared/state';

/**
 * Left: the pointer, or further left so the menu ends 8 px inside the window. Top: the pointer,
 * or, when the menu would end lower than 8 px above the bottom, the menu opens upward and still
 * ends at least 8 px above the bottom (a pointer in the last 8 px does not push it past).
 */
export function place(x: number, y: number, width: number, height: number, winW: number, winH: number) {
  const left = Math.min(x, winW - width - 8);
  const top = y + height > winH - 8 ? Math.max(8, Math.min(y, winH - 8) - height) : y;
  return { left, top };
}

export function ContextMenu() {
  const m = menu.value;
  const box = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLElement | null>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  // Where the focus goes back to: what had it when the menu opened (a menu replacing another
  // keeps the first one's).
  const seen = useRef<typeof m>(null);
  if (m !== seen.current) {
    seen.current = m;
    const el = document.activeElement as HTMLElement | null;
    if (m && !box.current?.contains(el)) opener.current = el;
  }
  useLayoutEffect(() => {
    setPos(null);
    if (!m && opener.current) {
      const back = opener.current;
      opener.current = null;
      // Back to the opener unless the chosen item moved the focus elsewhere (or removed it).
      const here = document.activeElement;
      if (back.isConnected && (!here || here === document.body)) back.focus({ preventScroll: true });
    }
  }, [m]);
  useLayoutEffect(() => {
    if (!m || pos || !box.current) return;
    const r = box.current.getBoundingClientRect();
    setPos(place(m.x, m.y, r.width, r.height, window.innerWidth, window.innerHeight));
  });
  useLayoutEffect(() => {
    if (m && pos) box.current?.querySelector<HTMLElement>('[role=menuitem]:not(:disabled)')?.focus({ preventScroll: true });
  }, [m, pos === null]);
  useLayoutEffect(() => {
    if (!m) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' || e.key === 'Tab') {
        e.preventDefault();
        e.stopPropagation();
        closeContextMenu();
        return;
      }
      const items = [...(box.current?.querySelectorAll<HTMLElement>('[role=menuitem]:not(:disabled)') ?? [])];
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const to: Record<string, number> = {
        ArrowDown: at < 0 ? 0 : (at + 1) % items.length,
        ArrowUp: at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length,
        Home: 0,
        End: items.length - 1,
      };
      if (e.key in to) {
        e.preventDefault();
        e.stopPropagation();
        items[to[e.key]].focus();
      }
    };
    const onDown = (e: Event) => {
      if (box.current && !box.current.contains(e.target as Node)) closeContextMenu();
    };
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('mousedown', onDown, true);
    window.addEventListener('wheel', closeContextMenu, true);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('mousedown', onDown, true);
      window.removeEventListener('wheel', closeContextMenu, true);
    };
  }, [m]);
  if (!m) return null;
  // In the landmark of what it was opened on (the focused element, else what is under the
  // pointer), so that a screen reader finds it there.
  const from = (opener.current && opener.current !== document.body ? opener.current : document.elementFromPoint(m.x, m.y)) ?? document.body;
  const layer = layerOf(from);
  const choose = (item: MenuItem) => {
    if (item.separator || item.disabled) return;
    closeContextMenu();
    item.run();
  };
  return createPortal(
    <div
      ref={box}
      class="context-menu"
      role="menu"
      style={pos ? { left: `${pos.left}px`, top: `${pos.top}px` } : { left: '0px', top: '0px', visibility: 'hidden' }}
    >
      {m.items.map((item, i) =>
        item.separator ? (
          <div key={i} class="menu-separator" role="separator" />
        ) : (
          <button
            key={i}
            role="menuitem"
            tabIndex={-1}
            class={item.danger ? 'menu-item danger' : 'menu-item'}
            disabled={item.disabled}
            onClick={() => choose(item)}
          >
            {item.label}
          </button>
        ),
      )}
    </div>,
    layer,
  );
}
