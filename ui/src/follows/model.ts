// What the follow screens decide without the host: which pages can be followed, the link a page
// is followed by, and the status line of a followed collection.
import { formatMessage, t } from '../strings';
import type { Collection, Follow } from '../types';

const FOLLOWABLE = new Set(['playlist', 'album', 'artist', 'podcast']);

export const isFollowable = (page: Collection) => FOLLOWABLE.has(page.kind);

/**
 * The link a page is followed by: the text it was opened from when known (a podcast has no
 * other), else its catalogue link rebuilt from its key ("album:ID", "apple:album:us:ID").
 */
export function linkOfPage(page: Collection, openedFrom?: string): string | null {
  if (openedFrom && openedFrom.trim()) return openedFrom.trim();
  const parts = page.key.split(':');
  if (parts.length === 2 && ['album', 'playlist', 'artist'].includes(parts[0]))
    return `https://open.spotify.com/${parts[0]}/${parts[1]}`;
  if (parts.length === 4 && parts[0] === 'apple' && ['album', 'playlist'].includes(parts[1]))
    return `https://music.apple.com/${parts[2]}/${parts[1]}/${parts[3]}`;
  return null;
}

/** "just now", "5 min ago", "2 h ago", "3 d ago". */
export function agoText(thenMs: number, nowMs: number): string {
  const minutes = Math.floor(Math.max(0, nowMs - thenMs) / 60000);
  if (minutes < 1) return t('agoNow');
  if (minutes < 60) return formatMessage('agoMinutes', { n: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return formatMessage('agoHours', { n: hours });
  return formatMessage('agoDays', { n: Math.floor(hours / 24) });
}

/** The line under a followed collection in the sidebar. */
export function statusLine(f: Follow, nowMs: number): { text: string; warning: boolean } {
  if (f.checking) return { text: t('followChecking'), warning: false };
  const c = f.lastCheck;
  if (!c) return { text: t('followNotChecked'), warning: false };
  if (c.error) return { text: formatMessage('followFailed', { reason: c.error }), warning: true };
  if (c.failed > 0) return { text: formatMessage('followDownloadsFailed', { n: c.failed }), warning: true };
  if (c.found > 0) return { text: formatMessage('followNew', { n: c.found }), warning: false };
  return { text: formatMessage('followChecked', { ago: agoText(c.at, nowMs) }), warning: false };
}
