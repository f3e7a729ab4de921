// The engine's lines at the foot of the sidebar: its install progress inside the desktop window,
// why it is missing when its fetch failed, and why its script runtime is.
import { inApp } from '../native';
import { engine } from '../shared/state';
import { formatMessage } from '../strings';

export function EngineLines() {
  const e = engine.value;
  if (!e) return null;
  return (
    <>
      {inApp && e.installing && <p class="engine-line">{formatMessage('preparing', { p: Math.round(e.progress ?? 0) })}</p>}
      {!e.installing && e.error && !e.ytdlp && <p class="engine-line warning">{formatMessage('engineFailed', { message: e.error })}</p>}
      {!e.installing && e.ytdlp && !e.runtime && e.runtimeError && (
        <p class="engine-line warning">{formatMessage('runtimeFailed', { message: e.runtimeError })}</p>
      )}
    </>
  );
}
