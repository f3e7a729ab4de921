// The bar at the bottom of the main area, shown while the player has a current entry.
import { coverSrc } from '../covers';
import { hideBroken } from '../shared/widgets';
import { nowPlayingOpen } from '../shared/state';
import { Tip } from '../shared/Tooltip';
import { t } from '../strings';
import { ExpandIcon, LyricsIcon, MuteButton, Subtitle, Transport, VolumeSlider } from './Controls';
import { playerState } from './state';

export function PlayerBar() {
  const s = playerState.value;
  if (!s?.current) return null;
  const open = () => (nowPlayingOpen.value = true);
  return (
    <footer class="player-bar" aria-label={t('nowPlaying')}>
      <Tip text={t('nowPlaying')}>
        <button class="player-entry" onClick={open}>
          {s.current.cover ? <img class="player-cover" src={coverSrc(s.current.cover)} alt="" onError={hideBroken} /> : <span class="player-cover blank" />}
          <span class="player-text">
            <span class="player-title">{s.current.title}</span>
            <Subtitle s={s} />
          </span>
        </button>
      </Tip>
      <Transport s={s} />
      <div class="player-side">
        <Tip text={t('lyricsButton')}>
          <button class="icon-button" aria-label={t('lyricsButton')} onClick={open}>
            <LyricsIcon />
          </button>
        </Tip>
        <MuteButton s={s} />
        <VolumeSlider s={s} />
        <Tip text={t('nowPlaying')}>
          <button class="icon-button" aria-label={t('nowPlaying')} onClick={open}>
            <ExpandIcon />
          </button>
        </Tip>
      </div>
    </footer>
  );
}
