// A resolved page as a plain list of its tracks with download buttons. The collection views
// replace it; the frame's enqueue rules already hold here.
import { useSignal } from '@preact/signals';
import { formatCount, formatDuration, formatTotalDuration } from '../format';
import { formatMessage, t } from '../strings';
import { FormatSelect } from '../settings/FormatSelect';
import type { Collection, Track } from '../types';
import { playerState, playTracks } from '../player/state';
import { DownloadIcon, Spinner } from './icons';
import { enqueueTracks, showContextMenu, showNotice } from './state';
import { Tip } from './Tooltip';

const PlayIcon = () => (
  <svg width={18} height={18} viewBox="0 0 24 24" fill="currentColor" aria-hidden="true">
    <path d="M8 5v14l11-7z" />
  </svg>
);

/** Plays the tracks from a position; a failure is shown as a notice. */
function play(tracks: Track[], start: number): void {
  playTracks(tracks, start).catch((e) => showNotice(String(e instanceof Error ? e.message : e)));
}

function kindWord(page: Collection): string {
  switch (page.kind) {
    case 'album':
      return t('album');
    case 'playlist':
      return t('playlist');
    case 'artist':
      return page.verified ? t('verified') : t('artist');
    case 'track':
      return t('song');
    case 'podcast':
      return t('podcast');
    case 'search':
      return t('searchKind');
    default:
      return '';
  }
}

/** A picture that does not load leaves no broken frame behind. */
export const hideBroken = (e: Event) => ((e.currentTarget as HTMLElement).style.visibility = 'hidden');

export function pageTracks(page: Collection): Track[] {
  return (page.kind === 'artist' ? page.topTracks : page.tracks) ?? [];
}

export function PageView({ page }: { page: Collection }) {
  const tracks = pageTracks(page);
  const ticked = useSignal<Set<string>>(new Set());
  const chosen = tracks.filter((x) => ticked.value.has(x.id));
  const total = page.kind === 'search' ? tracks.length : (page.total ?? tracks.length);
  const count = page.kind === 'podcast' ? formatMessage('episodes', { n: formatCount(total) }) : formatMessage('tracks', { n: formatCount(total) });
  const player = playerState.value;
  const currentId = player?.current?.id ?? null;
  const heading = page.kind === 'search' ? page.query : page.title;
  const tick = (id: string, on: boolean) => {
    const next = new Set(ticked.value);
    if (on) next.add(id);
    else next.delete(id);
    ticked.value = next;
  };
  return (
    <section class="page" aria-label={heading}>
      <header class="page-header">
        {(page.image || page.avatar) && <img class="page-cover" src={(page.avatar ?? page.image) as string} alt="" onError={hideBroken} />}
        <div>
          <p class="kind">{kindWord(page)}</p>
          <h1>{heading}</h1>
          <p class="meta">{[page.subtitle ?? page.author, count, formatTotalDuration(tracks)].filter(Boolean).join(' · ')}</p>
        </div>
      </header>
      <div class="actions">
        <Tip text={t('play')}>
          <button class="round-play" aria-label={t('play')} disabled={tracks.length === 0} onClick={() => play(chosen.length > 0 ? chosen : tracks, 0)}>
            <PlayIcon />
          </button>
        </Tip>
        {chosen.length > 0 ? (
          <>
            <button class="primary" onClick={() => void enqueueTracks(page, chosen, null).then(() => (ticked.value = new Set()))}>
              {formatMessage('downloadN', { n: chosen.length })}
            </button>
            <span class="muted">{formatMessage('selectedN', { n: chosen.length })}</span>
            <button class="ghost" onClick={() => (ticked.value = new Set())}>
              {t('clearSelection')}
            </button>
          </>
        ) : (
          <button class="primary" disabled={tracks.length === 0} onClick={() => void enqueueTracks(page, tracks, null)}>
            {t('downloadAll')}
          </button>
        )}
        <FormatSelect compact />
      </div>
      <table class="tracks">
        <thead>
          <tr>
            <th class="num">#</th>
            <th>{t('colTitle')}</th>
            <th class="time">{t('colTime')}</th>
            <th class="act" />
          </tr>
        </thead>
        <tbody>
          {tracks.map((track, i) => {
            const current = track.id === currentId;
            return (
            <tr
              key={track.id}
              aria-label={track.title}
              class={current ? 'current' : undefined}
              aria-current={current ? 'true' : undefined}
              onDblClick={() => play(tracks, i)}
              onContextMenu={(e) => {
                e.preventDefault();
                showContextMenu(e.clientX, e.clientY, [{ label: t('download'), run: () => void enqueueTracks(page, [track], null) }]);
              }}
            >
              <td class="num">
                <input
                  type="checkbox"
                  aria-label={track.title}
                  checked={ticked.value.has(track.id)}
                  onChange={(e) => tick(track.id, (e.target as HTMLInputElement).checked)}
                />
                {current && player?.loading ? (
                  <Spinner />
                ) : current ? (
                  <span class={player?.playing ? 'note playing' : 'note'} aria-label={t('nowPlaying')}>
                    ♪
                  </span>
                ) : (
                  <span>{track.trackNumber ?? i + 1}</span>
                )}
              </td>
              <td>
                <div class="title">{track.title}</div>
                <div class="muted">{(track.artists ?? []).map((a) => a.name).join(', ')}</div>
              </td>
              <td class="time">{formatDuration(track.durationMs)}</td>
              <td class="act">
                {!current && (
                  <button class="icon-button row-play" aria-label={t('play')} title={t('play')} onClick={() => play(tracks, i)}>
                    <PlayIcon />
                  </button>
                )}
                <button class="icon-button" aria-label={t('download')} title={t('download')} onClick={() => void enqueueTracks(page, [track], null)}>
                  <DownloadIcon />
                </button>
              </td>
            </tr>
            );
          })}
        </tbody>
      </table>
    </section>
  );
}
