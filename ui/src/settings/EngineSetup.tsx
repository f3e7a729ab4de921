// Covers the desktop window while the download engine is missing and being fetched, or failed.
// Once an ensure has succeeded in this run the engine state keeps its path, so an update
// started later from the drawer never brings this screen back.
import { formatEngineProgress } from '../format';
import { inApp } from '../native';
import { formatMessage, t } from '../strings';
import { engine, ensureEngine } from '../shared/state';

export function EngineSetup() {
  const e = engine.value;
  if (!inApp || !e || e.ytdlp) return null;
  if (!e.installing && !e.error) return null;
  return (
    <div class="setup drag" role="dialog" aria-modal="true" aria-label={t('setupTitle')}>
      <div class="setup-card">
        <img class="logo" src="icon.svg" alt="" width={72} height={72} />
        <h1>{t('setupTitle')}</h1>
        <p>{t('setupBody')}</p>
        {e.error && !e.installing ? (
          <>
            <p class="search-error">{formatMessage('setupFailed', { message: e.error })}</p>
            <button class="primary no-drag" onClick={() => ensureEngine(true)}>
              {t('tryAgain')}
            </button>
          </>
        ) : (
          <>
            <progress max={100} value={e.progress || 0} />
            <p class="muted">{e.total > 0 ? formatEngineProgress(e.received, e.total, e.progress) : t('setupStarting')}</p>
          </>
        )}
      </div>
    </div>
  );
}
