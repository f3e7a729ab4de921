// Small pieces shared by the collection pages and the downloads panel: the progress ring of a
// downloading item, the playing note, and lazily loaded cover squares.
import { blankImage, coverSrc } from '../covers';
import { t } from '../strings';

/** A picture that does not load shows its blank square (the element's own background), not a gap. */
export const hideBroken = (e: Event) => {
  const img = e.currentTarget as HTMLImageElement;
  if (img.src !== blankImage) img.src = blankImage;
};

/** A ring filled to `progress` (0–100); `full` for an item that is encoding. */
export function ProgressRing({ progress, label }: { progress: number; label?: string }) {
  const p = Math.max(0, Math.min(100, progress));
  const r = 8;
  const c = 2 * Math.PI * r;
  return (
    <svg class="ring" width={20} height={20} viewBox="0 0 20 20" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(p)}>
      <circle cx={10} cy={10} r={r} fill="none" stroke="currentColor" stroke-opacity={0.25} stroke-width={2.5} />
      <circle
        cx={10}
        cy={10}
        r={r}
        fill="none"
        stroke="currentColor"
        stroke-width={2.5}
        stroke-dasharray={`${(c * p) / 100} ${c}`}
        transform="rotate(-90 10 10)"
        stroke-linecap="round"
      />
    </svg>
  );
}

/** The playing mark: bars that move while playing and stand still while paused. */
export const PlayingNote = ({ moving }: { moving: boolean }) => (
  <span class={moving ? 'note playing' : 'note'} role="img" aria-label={t('nowPlaying')}>
    ♪
  </span>
);

/** A cover square that loads when it scrolls into view; a blank square when there is none. */
export function Cover({ src, size, round }: { src?: string | null; size: number; round?: boolean }) {
  const style = { width: `${size}px`, height: `${size}px` };
  const cls = round ? 'cover round' : 'cover';
  if (!src) return <span class={`${cls} blank`} style={style} aria-hidden="true" />;
  return (
    <img
      class={cls}
      style={style}
      src={coverSrc(src)}
      alt=""
      loading="lazy"
      decoding="async"
      onError={hideBroken}
    />
  );
}
