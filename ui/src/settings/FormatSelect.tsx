// The output format selector: in full in the settings drawer, compact beside the download
// buttons of a page. Both show the one `format` setting and store a choice at once.
import { t, type TextKey } from '../strings';
import { settings, updateSettings } from '../shared/state';

export const FORMATS: ReadonlyArray<{ value: string; short: string; label: TextKey }> = [
  { value: 'mp3', short: 'MP3', label: 'formatMp3' },
  { value: 'm4a', short: 'M4A', label: 'formatM4a' },
  { value: 'flac', short: 'FLAC', label: 'formatFlac' },
  { value: 'wav', short: 'WAV', label: 'formatWav' },
];

/** The option of a format value; a value that is none of them counts as the first. */
export function formatOption(value: string | undefined) {
  return FORMATS.find((f) => f.value === value) ?? FORMATS[0];
}

export function FormatSelect({ compact = false }: { compact?: boolean }) {
  const chosen = formatOption(settings.value?.format);
  // The visible face shows the label (or the short name); the list always shows the labels.
  return (
    <span class={compact ? 'format-select compact' : 'format-select'}>
      <span class="face" aria-hidden="true">
        {compact ? chosen.short : t(chosen.label)}
      </span>
      <select
        aria-label={t('format')}
        value={chosen.value}
        onChange={(e) => void updateSettings({ format: (e.target as HTMLSelectElement).value })}
      >
        {FORMATS.map((f) => (
          <option key={f.value} value={f.value}>
            {t(f.label)}
          </option>
        ))}
      </select>
    </span>
  );
}
