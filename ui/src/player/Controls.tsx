// The transport and volume controls shared by the player bar and the now-playing view.
import { formatDuration } from '../format';
import { Spinner } from '../shared/icons';
import { showNotice } from '../shared/state';
import { Tip } from '../shared/Tooltip';
import { t } from '../strings';
import { player, subtitleLine, type PlayerState } from './state';

const base = { width: 20, height: 20, viewBox: '0 0 24 24', fill: 'currentColor', 'aria-hidden': true } as const;
const PlayIcon = () => <svg {...base}><path d="M8 5v14l11-7z" /></svg>;
const PauseIcon = () => <svg {...base}><path d="M7 5h4v14H7zM13 5h4v14h-4z" /></svg>;
const PrevIcon = () => <svg {...base}><path d="M6 5h2v14H6zM20 5v14L9 12z" /></svg>;
const NextIcon = () => <svg {...base}><path d="M16 5h2v14h-2zM4 5v14l11-7z" /></svg>;
const SpeakerIcon = () => <svg {...base}><path d="M4 9h4l5-4v14l-5-4H4zM16 8.5a5 5 0 0 1 0 7l-1-1a3.6 3.6 0 0 0 0-5z" /></svg>;
const MutedIcon = () => <svg {...base}><path d="M4 9h4l5-4v14l-5-4H4zM16 9l5 6M21 9l-5 6" stroke="currentColor" stroke-width="1.6" /></svg>;
export const LyricsIcon = () => <svg {...base}><path d="M4 6h16v2H4zM4 11h12v2H4zM4 16h8v2H4z" /></svg>;
export const ExpandIcon = () => <svg {...base}><path d="M4 4h6v2H6v4H4zM20 20h-6v-2h4v-4h2z" /></svg>;

/** Runs a player call; a failure is shown as a notice. */
export const run = (p: Promise<unknown>) => void p.catch((e) => showNotice(String(e instanceof Error ? e.message : e)));

const clock = (seconds: number) => formatDuration(seconds * 1000) || '0:00';

export function Subtitle({ s }: { s: PlayerState }) {
  const line = subtitleLine(s);
  return <div class={line.warning ? 'player-subtitle warning' : 'player-subtitle'}>{line.text}</div>;
}

export function Transport({ s }: { s: PlayerState }) {
  const name = s.playing ? t('pause') : t('play');
  const last = s.index >= s.count - 1;
  const max = s.duration > 0 ? s.duration : 1;
  return (
    <div class="transport">
      <div class="transport-buttons">
        <Tip text={t('previous')}>
          <button class="icon-button" aria-label={t('previous')} onClick={() => run(player.prev())}>
            <PrevIcon />
          </button>
        </Tip>
        <Tip text={name}>
          <button class="icon-button play-pause" aria-label={name} onClick={() => run(player.toggle())}>
            {s.loading ? <Spinner /> : s.playing ? <PauseIcon /> : <PlayIcon />}
          </button>
        </Tip>
        <Tip text={t('next')}>
          <button class="icon-button" aria-label={t('next')} disabled={last} onClick={() => run(player.next())}>
            <NextIcon />
          </button>
        </Tip>
      </div>
      <div class="seek-row">
        <span class="elapsed">{clock(s.time)}</span>
        <input
          type="range"
          aria-label={t('seek')}
          min={0}
          max={max}
          step={0.5}
          value={Math.min(s.time, s.duration)}
          disabled={s.duration === 0}
          onChange={(e) => run(player.seek(Number((e.target as HTMLInputElement).value)))}
        />
        <span class="total">{clock(s.duration)}</span>
      </div>
    </div>
  );
}

export function MuteButton({ s }: { s: PlayerState }) {
  return (
    <Tip text={t('mute')}>
      <button class="icon-button" aria-label={t('mute')} aria-pressed={s.muted} onClick={() => run(player.toggleMute())}>
        {s.muted || s.volume === 0 ? <MutedIcon /> : <SpeakerIcon />}
      </button>
    </Tip>
  );
}

export function VolumeSlider({ s }: { s: PlayerState }) {
  return (
    <input
      class="volume"
      type="range"
      aria-label={t('volume')}
      min={0}
      max={1}
      step={0.01}
      value={s.muted ? 0 : s.volume}
      onInput={(e) => run(player.setVolume(Number((e.target as HTMLInputElement).value)))}
    />
  );
}

export function VolumeControls({ s }: { s: PlayerState }) {
  return (
    <div class="volume-controls">
      <MuteButton s={s} />
      <VolumeSlider s={s} />
    </div>
  );
}
