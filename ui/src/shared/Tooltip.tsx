// Tooltips: shown once the pointer has rested 350 ms on their element, or at once while the
// element has the keyboard's focus. They are fixed to the window and placed outside the rows and
// scrollers of their element, so nothing clips them: centred under the element, above it when
// there is no room below, and always whole inside the window.
import type { ComponentChildren } from 'preact';
import { createPortal } from 'preact/compat';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

const REST_MS = 350;
const GAP = 6;
const MARGIN = 8;

/**
 * Where a tooltip of `width` × `height` goes for an element at `anchor`: centred below it, or
 * above it when it would end less than MARGIN above the window's bottom; moved sideways (and
 * down, as a last resort) so that it stays MARGIN inside the window.
 */
export function placeTooltip(
  anchor: { left: number; top: number; right: number; bottom: number },
  width: number,
  height: number,
  winW: number,
  winH: number,
) {
  let top = anchor.bottom + GAP;
  if (top + height > winH - MARGIN) top = Math.max(MARGIN, anchor.top - GAP - height);
  const centre = (anchor.left + anchor.right) / 2;
  const left = Math.max(MARGIN, Math.min(centre - width / 2, winW - MARGIN - width));
  return { left, top };
}

type Anchor = { left: number; top: number; right: number; bottom: number; layer: Element };

/**
 * Where a tooltip (or a menu) is put in the document: in the landmark (or dialog) of its element,
 * so that a screen reader finds it with what it belongs to. Being fixed, it is still placed
 * against the window and not clipped by the boxes around it.
 */
export function layerOf(el: Element): Element {
  return el.closest('main, nav, header, footer, aside, [role=dialog], [role=region], section[aria-label]') ?? document.body;
}

function Bubble({ text, anchor }: { text: string; anchor: Anchor }) {
  const box = useRef<HTMLSpanElement>(null);
  const [pos, setPos] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const r = el.getBoundingClientRect();
    setPos(placeTooltip(anchor, r.width, r.height, window.innerWidth, window.innerHeight));
  }, [text, anchor]);
  return createPortal(
    <span
      ref={box}
      class="tooltip"
      role="tooltip"
      style={pos ? { left: `${pos.left}px`, top: `${pos.top}px` } : { left: '0px', top: '0px', visibility: 'hidden' }}
    >
      {text}
    </span>,
    anchor.layer,
  );
}

/**
 * A tooltip for any element: spread `handlers` on it and render `tip` anywhere in it. `anchorOf`
 * picks the box the tooltip is placed by (the element itself by default).
 */
export function useTooltip(text: string | null, anchorOf?: (el: HTMLElement) => Element) {
  const [anchor, setAnchor] = useState<Anchor | null>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  useEffect(() => {
    if (!anchor) return;
    const hide = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setAnchor(null);
    };
    const drop = () => setAnchor(null);
    window.addEventListener('keydown', hide, true);
    window.addEventListener('scroll', drop, true);
    window.addEventListener('resize', drop);
    return () => {
      window.removeEventListener('keydown', hide, true);
      window.removeEventListener('scroll', drop, true);
      window.removeEventListener('resize', drop);
    };
  }, [anchor]);
  if (!text) return { handlers: {}, tip: null };
  const boxOf = (el: HTMLElement): Anchor => {
    const r = (anchorOf ? anchorOf(el) : el).getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, layer: layerOf(el) };
  };
  const hide = () => {
    window.clearTimeout(timer.current);
    setAnchor(null);
  };
  return {
    handlers: {
      onPointerEnter: (e: PointerEvent) => {
        const el = e.currentTarget as HTMLElement;
        window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => el.isConnected && setAnchor(boxOf(el)), REST_MS);
      },
      onPointerLeave: hide,
      onPointerDown: hide,
      onFocusIn: (e: FocusEvent) => {
        const target = e.target as HTMLElement;
        // A control with a tooltip of its own inside this element shows that one instead.
        const owner = target.closest?.('.tip-anchor');
        if (owner && owner !== e.currentTarget) return;
        if (target.matches?.(':focus-visible')) setAnchor(boxOf(e.currentTarget as HTMLElement));
      },
      onFocusOut: hide,
    },
    tip: anchor ? <Bubble text={text} anchor={anchor} /> : null,
  };
}

/** A tooltip on its children. */
export function Tip({ text, children, block }: { text: string; children: ComponentChildren; block?: boolean }) {
  const { handlers, tip } = useTooltip(text);
  return (
    <span class={block ? 'tip-anchor block' : 'tip-anchor'} {...handlers}>
      {children}
      {tip}
    </span>
  );
}
