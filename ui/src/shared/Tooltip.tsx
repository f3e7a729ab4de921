import type { ComponentChildren } from 'preact';
import { useRef, useState } from 'preact/hooks';

/** A tooltip shown once the pointer has rested 350 ms on its element. */
export function Tip({ text, children, block }: { text: string; children: ComponentChildren; block?: boolean }) {
  const [shown, setShown] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  const leave = () => {
    window.clearTimeout(timer.current);
    setShown(false);
  };
  return (
    <span
      class={block ? 'tip-anchor block' : 'tip-anchor'}
      onPointerEnter={() => {
        window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => setShown(true), 350);
      }}
      onPointerLeave={leave}
      onPointerDown={leave}
    >
      {children}
      {shown && (
        <span class="tooltip" role="tooltip">
          {text}
        </span>
      )}
    </span>
  );
}
