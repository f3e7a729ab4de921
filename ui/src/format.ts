// Number and time formats shared by the screens.
import { formatText, t } from './strings';

const pad = (n: number) => String(n).padStart(2, '0');

/** 3:07, or 1:02:05 from one hour up; '' when absent, zero or negative. */
export function formatDuration(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !(ms > 0)) return '';
  const total = Math.round(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

/** The sum of the tracks' durations in whole minutes: "45 min", "2 h 5 min"; '' when 0. */
export function formatTotalDuration(tracks: Array<{ durationMs?: number | null }>): string {
  const ms = tracks.reduce((sum, t) => sum + (t.durationMs && t.durationMs > 0 ? t.durationMs : 0), 0);
  const minutes = Math.round(ms / 60000);
  if (minutes === 0) return '';
  if (minutes >= 60) return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
  return `${minutes} min`;
}

const grouping = new Intl.NumberFormat('en-US');

/** 1,234,567 */
export function formatCount(n: number): string {
  return grouping.format(n);
}

const mb = (bytes: number) => (bytes / 1048576).toFixed(1);

/** The engine download's numbers line: "12.0 MB of 30.0 MB · 40%"; '' while the size is unknown. */
export function formatEngineProgress(received: number, total: number, progress: number): string {
  if (!(total > 0)) return '';
  return `${formatText(t('setupProgress'), { got: mb(received), total: mb(total) })} · ${progress}%`;
}

/** The last two components of a folder joined with "/": /Users/me/Music/Kelvora → Music/Kelvora. */
export function shortFolder(path: string): string {
  return path.split(/[\\/]+/).filter(Boolean).slice(-2).join('/');
}
