// The context menu: measured invisibly first, then placed so it stays 8 px inside the window.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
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
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    setPos(null);
  }, [m]);
  useLayoutEffect(() => {
    if (!m || pos || !box.current) return;
    const r = box.current.getBoundingClientRect();
    setPos(place(m.x, m.y, r.width, r.height, window.innerWidth, window.innerHeight));
  });
  useLayoutEffect(() => {
    if (!m) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        closeContextMenu();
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
  const choose = (item: MenuItem) => {
    if (item.separator || item.disabled) return;
    closeContextMenu();
    item.run();
  };
  return (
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
            class={item.danger ? 'menu-item danger' : 'menu-item'}
            disabled={item.disabled}
            onClick={() => choose(item)}
          >
            {item.label}
          </button>
        ),
      )}
    </div>
  );
}
