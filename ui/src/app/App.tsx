// The window's frame: sidebar, top bar, view area, the overlays and the toasts.
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { BatchView } from '../downloads/BatchView';
import { ContextMenu } from './ContextMenu';
import { StopFollowing } from '../follows/StopFollowing';
import { EngineSetup } from '../settings/EngineSetup';
import { NowPlaying } from '../player/NowPlaying';
import { PlayerBar } from '../player/PlayerBar';
import { PageRoute } from '../collection/CollectionView';
import { SearchError, SearchForm } from './SearchForm';
import { SettingsDrawer } from '../settings/SettingsDrawer';
import { Sidebar } from './Sidebar';
import { useFocusHold } from '../shared/focus';
import { t } from '../strings';
import { currentView, narrowWindow, scrollTarget, setScrollReader, settings, sidebarOverlay, sidebarShown } from '../shared/state';
import { Toasts } from './Toasts';
import { TopBar } from './TopBar';

function Home() {
  return (
    <section class="home">
      <h1 class="visually-hidden">{t('appName')}</h1>
      <img class="logo" src="icon.svg" alt="" width={64} height={64} />
      <SearchForm large />
      <SearchError />
    </section>
  );
}

/** How long a restored scroll position waits for its view to grow tall enough. */
const SCROLL_WAIT_MS = 10000;

function ViewArea() {
  const area = useRef<HTMLElement>(null);
  const view = currentView.value;
  const target = scrollTarget.value;
  useLayoutEffect(() => setScrollReader(() => area.current?.scrollTop ?? 0), []);
  // Each view is shown at the position it was left at (a new one at its top). A view whose rows
  // are still coming is scrolled again, frame by frame, as it grows, until the person scrolls.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const want = target.top;
    el.scrollTop = want;
    if (Math.abs(el.scrollTop - want) < 1) return;
    let frame = 0;
    const end = performance.now() + SCROLL_WAIT_MS;
    const stop = () => {
      cancelAnimationFrame(frame);
      frame = 0;
      for (const type of ['wheel', 'keydown', 'pointerdown', 'touchstart']) el.removeEventListener(type, stop);
    };
    const again = () => {
      el.scrollTop = want;
      if (Math.abs(el.scrollTop - want) < 1 || performance.now() > end) stop();
      else frame = requestAnimationFrame(again);
    };
    for (const type of ['wheel', 'keydown', 'pointerdown', 'touchstart']) el.addEventListener(type, stop, { passive: true });
    frame = requestAnimationFrame(again);
    return stop;
  }, [target.seq]);
  let content;
  if (view.kind === 'home') content = <Home />;
  else
    content = (
      <>
        <SearchError floating />
        {view.kind === 'batch' ? (
          <BatchView key={view.batchId} batchId={view.batchId} />
        ) : view.page ? (
          <PageRoute page={view.page} />
        ) : null}
      </>
    );
  return (
    <main class="view-area" ref={area}>
      {content}
    </main>
  );
}

let markedReady = false;

export function App() {
  const s = settings.value;
  useEffect(() => {
    if (s && !markedReady) {
      markedReady = true;
      performance.mark('kelvora-frame'); // read by bench/page_bench.mjs
    }
  });
  // Before the settings arrive only notices show (a start that cannot load them says why).
  if (!s)
    return (
      <div class="app empty">
        <Toasts />
      </div>
    );
  const narrow = narrowWindow.value;
  const shown = sidebarShown.value;
  return (
    <div class={`app${shown && !narrow ? '' : ' no-sidebar'}${narrow ? ' narrow' : ''}`}>
      {shown && !narrow && <Sidebar />}
      <div class="main">
        <TopBar />
        <ViewArea />
        <PlayerBar />
        <SettingsDrawer />
      </div>
      {shown && narrow && <SidebarOverlay />}
      <NowPlaying />
      <ContextMenu />
      <StopFollowing />
      <EngineSetup />
      <Toasts />
    </div>
  );
}

/** In a narrow window the sidebar opens over the views, on a dimmed backdrop. */
function SidebarOverlay() {
  const box = useRef<HTMLDivElement>(null);
  useFocusHold(box);
  return (
    <div class="sidebar-layer">
      <div class="backdrop" onMouseDown={() => (sidebarOverlay.value = false)} />
      <div class="sidebar-over" ref={box}>
        <Sidebar />
      </div>
    </div>
  );
}
