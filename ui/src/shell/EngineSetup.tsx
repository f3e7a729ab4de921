// Covers the window while the download engine is missing and being fetched, or failed.
import { formatMessage, t } from '../strings';
import { engine, ensureEngine } from './state';

export function EngineSetup() {
  const e = engine.value;
  if (!e || e.ytdlp) return null;
  if (!e.installing && !e.error) return null;
  const mb = (n: number) => (n / 1048576).toFixed(1);
  return (
    <div class="setup" role="dialog" aria-label={t('setupTitle')}>
      <div class="setup-card">
        <h1>{t('setupTitle')}</h1>
        <p>{t('setupBody')}</p>
        {e.error && !e.installing ? (
          <>
            <p class="search-error">{formatMessage('setupFailed', { message: e.error })}</p>
            <button class="primary" onClick={() => ensureEngine(true)}>
              {t('tryAgain')}
            </button>
          </>
        ) : (
          <>
            <progress max={100} value={e.progress || 0} />
            <p class="muted">{e.total > 0 ? formatMessage('setupProgress', { got: mb(e.received), total: mb(e.total) }) : t('setupStarting')}</p>
          </>
        )}
      </div>
    </div>
  );
}
