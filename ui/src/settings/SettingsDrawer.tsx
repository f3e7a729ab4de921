// The settings drawer: where to save, the format, downloads at once, lyrics, playlist files,
// loudness tags, the theme, and the browser cookies and proxy the download engine uses; its
// footer shows the versions of the application and of the download engine.
import type { ComponentType } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import * as native from '../native';
import { shortFolder } from '../format';
import { formatMessage, t, type TextKey } from '../strings';
import { CloseIcon } from '../shared/icons';
import { drawerOpen, engine, ensureEngine, settings, showNotice, updateSettings } from '../shared/state';
import { useFocusHold } from '../shared/focus';
import { Tip } from '../shared/Tooltip';
import type { EngineState, Settings } from '../types';
import { FollowIntervalRow } from '../follows/FollowIntervalRow';
import { FormatSelect } from './FormatSelect';
import { appVersion } from './state';
import { UpdateStatus } from './UpdateStatus';

const CONCURRENCY = [1, 2, 3, 4, 5, 6, 7, 8];
const THEMES = ['system', 'light', 'dark'] as const;
const BROWSERS = [
  ['firefox', 'browserFirefox'],
  ['chromium', 'browserChromium'],
  ['chrome', 'browserChrome'],
  ['brave', 'browserBrave'],
  ['edge', 'browserEdge'],
  ['opera', 'browserOpera'],
  ['vivaldi', 'browserVivaldi'],
] as const;

// The proxy is stored when the field is left or Enter is pressed; an address the core refuses
// shows its notice and the field goes back to the stored value.
function ProxyInput({ value }: { value: string | null }) {
  // Not bound to the stored value while typed in: a settings event arriving meanwhile (another
  // row's change) must not wipe what is being typed.
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const input = ref.current;
    if (input && document.activeElement !== input) input.value = value ?? '';
  }, [value]);
  const commit = (input: HTMLInputElement) => {
    const next = input.value.trim();
    if (next === ((settings.value?.proxy as string | null) ?? '')) return;
    void updateSettings({ proxy: next === '' ? null : next }).then(() => {
      // Shows what the core holds, unless something new was typed while it answered.
      if (input.value.trim() === next) input.value = (settings.value?.proxy as string | null) ?? '';
    });
  };
  return (
    <input
      ref={ref}
      type="text"
      class="proxy-input"
      aria-label={t('proxy')}
      placeholder={t('proxyPlaceholder')}
      spellcheck={false}
      defaultValue={value ?? ''}
      onBlur={(e) => commit(e.target as HTMLInputElement)}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit(e.target as HTMLInputElement);
      }}
    />
  );
}

async function changeFolder(current: string): Promise<void> {
  let picked: string | null;
  try {
    picked = await native.invoke<string | null>('shell_pick_folder', { start: current });
  } catch (e) {
    showNotice(String(e));
    return;
  }
  // Cancelling the picker answers none and changes nothing.
  if (picked) await updateSettings({ downloadDir: picked });
}

function openFolder(path: string): void {
  native.invoke('shell_open', { path }).catch(() => {
    // a folder that cannot be opened is left alone
  });
}

// "QuickJS-ng 0.10.1", or "no script runtime" once the engine is ready without one.
function runtimeText(e: EngineState | null): string {
  if (e?.runtime) return [t(`runtime.${e.runtime.kind}` as TextKey), e.runtime.version].filter(Boolean).join(' ');
  return e?.ytdlp && !e.installing ? t('noRuntime') : '';
}

function EngineLine() {
  const e = engine.value;
  const runtime = runtimeText(e);
  return (
    <p class="footer-line">
      {e?.version ? `yt-dlp ${e.version}` : 'yt-dlp'}
      {runtime && ` · ${runtime}`}{' '}
      {e?.installing ? (
        <button class="link" disabled>
          {formatMessage('preparing', { p: e.progress })}
        </button>
      ) : (
        <button class="link" onClick={() => ensureEngine(true)}>
          {t('updateEngine')}
        </button>
      )}
    </p>
  );
}

type SwitchSetting = 'lyrics' | 'playlistFile' | 'replayGain';

// A setting that is on or off, as a labelled switch.
function SwitchRow({ name, on }: { name: SwitchSetting; on: boolean }) {
  return (
    <label class="row">
      <span>{t(name)}</span>
      <input
        type="checkbox"
        role="switch"
        class="switch"
        aria-label={t(name)}
        checked={on}
        aria-checked={on}
        onChange={(e) => void updateSettings({ [name]: (e.target as HTMLInputElement).checked })}
      />
    </label>
  );
}

type Row = ComponentType<{ s: Settings }>;

function SaveToRow({ s }: { s: Settings }) {
  return (
    <div class="row">
      <span>{t('saveTo')}</span>
      <span class="row-controls">
        <Tip text={s.downloadDir}>
          <button class="ghost folder" title={s.downloadDir} onClick={() => openFolder(s.downloadDir)}>
            {shortFolder(s.downloadDir)}
          </button>
        </Tip>
        <button class="ghost" onClick={() => void changeFolder(s.downloadDir)}>
          {t('change')}
        </button>
      </span>
    </div>
  );
}

function FormatRow() {
  return (
    <div class="row">
      <span>{t('format')}</span>
      <FormatSelect />
    </div>
  );
}

function ConcurrencyRow({ s }: { s: Settings }) {
  return (
    <label class="row">
      <span>{t('concurrency')}</span>
      <select
        aria-label={t('concurrency')}
        value={String(s.concurrency)}
        onChange={(e) => void updateSettings({ concurrency: Number((e.target as HTMLSelectElement).value) })}
      >
        {CONCURRENCY.map((n) => (
          <option key={n} value={String(n)}>
            {n}
          </option>
        ))}
      </select>
    </label>
  );
}

const switchRow =
  (name: SwitchSetting): Row =>
  ({ s }) => <SwitchRow name={name} on={s[name] === true} />;

function ThemeRow({ s }: { s: Settings }) {
  return (
    <label class="row">
      <span>{t('theme')}</span>
      <select aria-label={t('theme')} value={s.theme} onChange={(e) => void updateSettings({ theme: (e.target as HTMLSelectElement).value as Settings['theme'] })}>
        {THEMES.map((x) => (
          <option key={x} value={x}>
            {t(x)}
          </option>
        ))}
      </select>
    </label>
  );
}

function CookiesRow({ s }: { s: Settings }) {
  return (
    <label class="row">
      <span>{t('cookiesFromBrowser')}</span>
      <select
        aria-label={t('cookiesFromBrowser')}
        value={(s.cookiesFromBrowser as string | null) ?? ''}
        onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          void updateSettings({ cookiesFromBrowser: v === '' ? null : v });
        }}
      >
        <option value="">{t('cookiesNone')}</option>
        {BROWSERS.map(([value, key]) => (
          <option key={value} value={value}>
            {t(key)}
          </option>
        ))}
      </select>
    </label>
  );
}

function ProxyRow({ s }: { s: Settings }) {
  return (
    <label class="row">
      <span>{t('proxy')}</span>
      <ProxyInput value={(s.proxy as string | null) ?? null} />
    </label>
  );
}

function VersionLine() {
  return (
    <p class="footer-line">
      {`Kelvora ${appVersion.value} `}
      <UpdateStatus />
    </p>
  );
}

/** The drawer's rows, top to bottom; a new setting adds its row component here. */
const ROWS: Row[] = [
  SaveToRow,
  FormatRow,
  ConcurrencyRow,
  switchRow('lyrics'),
  switchRow('playlistFile'),
  switchRow('replayGain'),
  FollowIntervalRow,
  ThemeRow,
  CookiesRow,
  ProxyRow,
];
/** The footer's lines. */
const FOOTER: ComponentType[] = [VersionLine, EngineLine];

export function SettingsDrawer() {
  if (!drawerOpen.value) return null;
  return <Drawer />;
}

function Drawer() {
  const s = settings.value;
  const box = useRef<HTMLDivElement>(null);
  useFocusHold(box);
  const close = () => (drawerOpen.value = false);
  return (
    <div class="drawer-layer">
      <div class="backdrop" onMouseDown={close} />
      <div class="drawer" role="dialog" aria-modal="true" aria-labelledby="drawer-heading" ref={box} tabIndex={-1}>
        <div class="drawer-header">
          <h2 id="drawer-heading">{t('settings')}</h2>
          <Tip text={t('close')}>
            <button class="icon-button" aria-label={t('close')} onClick={close} data-autofocus>
              <CloseIcon />
            </button>
          </Tip>
        </div>
        {s && (
          <>
            {ROWS.map((Row, i) => (
              <Row key={i} s={s} />
            ))}
            <div class="drawer-footer">
              {FOOTER.map((Line, i) => (
                <Line key={i} />
              ))}
            </div>
          </>
        )}
      </div>
    </div>
  );
}
