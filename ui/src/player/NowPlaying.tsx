// The now-playing view over the whole window: the cover backdrop, title, subtitle, the lyrics
// panel, and the transport and volume controls.
import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import * as native from '../native';
import { coverSrc } from '../covers';
import { CloseIcon } from '../shared/icons';
import { hideBroken } from '../shared/widgets';
import { nowPlayingOpen } from '../shared/state';
import { useFocusHold } from '../shared/focus';
import { Tip } from '../shared/Tooltip';
import { t } from '../strings';
import { ExpandIcon, Subtitle, Transport, VolumeControls, run } from './Controls';
import { activeLine, player, playerState, type LyricsView, type PlayerEntry } from './state';

/** The wheel keeps the panel where the user put it for this long. */
const WHEEL_HOLD_MS = 3000;

function LyricsPanel({ entry, synced, time }: { entry: PlayerEntry; synced: boolean; time: number }) {
  const lyrics = useSignal<LyricsView | 'loading'>('loading');
  const panel = useRef<HTMLDivElement>(null);
  const lastWheel = useRef(0);
  useEffect(() => {
    let live = true;
    lyrics.value = 'loading';
    const args: Record<string, unknown> = { key: entry.id, track: entry.track ?? { id: entry.id, title: entry.title } };
    if (entry.path) args.path = entry.path;
    native
      .invoke<LyricsView>('lyrics', args)
      .then((view) => {
        if (live) lyrics.value = view ?? {};
      })
      .catch(() => {
        if (live) lyrics.value = {};
      });
    // An answer for an entry that is no longer current is dropped.
    return () => {
      live = false;
    };
  }, [entry.id]);

  const view = lyrics.value;
  const lines = view !== 'loading' ? (view.lines ?? []) : [];
  const timed = synced && lines.length > 0;
  const active = timed ? activeLine(lines, time) : -1;

  useEffect(() => {
    if (active < 0 || Date.now() - lastWheel.current < WHEEL_HOLD_MS) return;
    const el = panel.current?.querySelector<HTMLElement>('.lyric.active');
    el?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
  }, [active]);

  let body;
  if (view === 'loading') body = <p class="lyrics-note">{t('findingLyrics')}</p>;
  else if (lines.length > 0)
    body = (
      <>
        {!synced && <p class="lyrics-note">{t('lyricsPreview')}</p>}
        {lines.map((line, i) => (
          <button
            key={i}
            class={i === active ? 'lyric active' : i < active ? 'lyric past' : 'lyric'}
            aria-current={i === active ? 'true' : undefined}
            disabled={!timed}
            onClick={() => run(player.seek(line.time))}
          >
            {line.text || '♪'}
          </button>
        ))}
      </>
    );
  else if (view.plain) body = <div class="lyrics-plain">{view.plain}</div>;
  else body = <p class="lyrics-note">{t('noLyrics')}</p>;
  return (
    <div class="lyrics" ref={panel} aria-label={t('lyricsButton')} role="region" onWheel={() => (lastWheel.current = Date.now())}>
      {body}
    </div>
  );
}

/** Flips the desktop window's full screen; remembers whether this view turned it on. */
function FullScreenButton({ putByView }: { putByView: { current: boolean } }) {
  const on = useSignal(false);
  useEffect(() => {
    native
      .invoke<boolean>('shell_full_screen')
      .then((v) => (on.value = !!v))
      .catch(() => {});
  }, []);
  const flip = async () => {
    const want = !on.value;
    try {
      await native.invoke('shell_set_full_screen', { on: want });
      on.value = !!(await native.invoke<boolean>('shell_full_screen'));
      putByView.current = want && on.value;
    } catch {
      // a failed change leaves the window as it was
    }
  };
  const label = on.value ? t('exitFullScreen') : t('fullScreen');
  return (
    <Tip text={label}>
      <button class="icon-button" aria-label={label} onClick={() => void flip()}>
        <ExpandIcon />
      </button>
    </Tip>
  );
}

export function NowPlaying() {
  const s = playerState.value;
  if (!nowPlayingOpen.value || !s?.current) return null;
  return <NowPlayingView />;
}

function NowPlayingView() {
  const putByView = useRef(false);
  const box = useRef<HTMLDivElement>(null);
  useFocusHold(box);
  // Closing the view leaves the full screen it entered.
  useEffect(
    () => () => {
      if (putByView.current) native.invoke('shell_set_full_screen', { on: false }).catch(() => {});
    },
    [],
  );
  const s = playerState.value!;
  const entry = s.current!;
  const trackCover = entry.track?.cover as string | undefined;
  const backdrop = coverSrc(trackCover || entry.cover);
  return (
    <div class="now-playing" role="dialog" aria-modal="true" aria-label={t('nowPlaying')} ref={box} tabIndex={-1}>
      {backdrop && <div class="np-backdrop" style={{ backgroundImage: `url("${backdrop.replace(/"/g, '%22')}")` }} />}
      <div class="np-header drag">
        {native.inApp && <FullScreenButton putByView={putByView} />}
        <Tip text={t('close')}>
          <button class="icon-button" aria-label={t('close')} onClick={() => (nowPlayingOpen.value = false)} data-autofocus>
            <CloseIcon />
          </button>
        </Tip>
      </div>
      <div class="np-body">
        <div class="np-info">
          {entry.cover || trackCover ? (
            <img class="np-cover" src={coverSrc(trackCover || entry.cover)} alt="" onError={hideBroken} />
          ) : (
            <span class="np-cover blank" />
          )}
          <h2 class="np-title" title={entry.title}>
            {entry.title}
          </h2>
          <Subtitle s={s} />
        </div>
        <LyricsPanel key={entry.id} entry={entry} synced={!s.preview} time={s.time} />
      </div>
      <div class="np-footer">
        <Transport s={s} />
        <VolumeControls s={s} />
      </div>
    </div>
  );
}
