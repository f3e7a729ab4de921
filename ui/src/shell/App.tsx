// The window's frame: sidebar, top bar, view area, the overlays and the toasts.
import { useEffect, useRef } from 'preact/hooks';
import { BatchView } from '../downloads/BatchView';
import { ContextMenu } from './ContextMenu';
import { EngineSetup } from '../settings/EngineSetup';
import { NowPlaying } from '../player/NowPlaying';
import { PlayerBar } from '../player/PlayerBar';
import { PageRoute } from '../collection/CollectionView';
import { SearchError, SearchForm } from './SearchForm';
import { SettingsDrawer } from '../settings/SettingsDrawer';
import { Sidebar } from '../downloads/Sidebar';
import { currentView, scrollTopRequest, settings } from './state';
import { Toasts } from './Toasts';
import { TopBar } from './TopBar';

function Home() {
  return (
    <section class="home">
      <img class="logo" src="icon.svg" alt="" width={64} height={64} />
      <SearchForm large />
      <SearchError />
    </section>
  );
}

function ViewArea() {
  const area = useRef<HTMLElement>(null);
  const view = currentView.value;
  useEffect(() => {
    area.current?.scrollTo({ top: 0 });
  }, [scrollTopRequest.value]);
  return (
    <main class="view-area" ref={area}>
      {view.kind === 'home' ? (
        <Home />
      ) : (
        <>
          <SearchError />
          {view.kind === 'page' ? <PageRoute key={view.page.key} page={view.page} /> : <BatchView key={view.batchId} batchId={view.batchId} />}
        </>
      )}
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
  return (
    <div class={s.sidebar ? 'app' : 'app no-sidebar'}>
      {s.sidebar && <Sidebar />}
      <div class="main">
        <TopBar />
        <ViewArea />
        <PlayerBar />
        <SettingsDrawer />
      </div>
      <NowPlaying />
      <ContextMenu />
      <EngineSetup />
      <Toasts />
    </div>
  );
}
