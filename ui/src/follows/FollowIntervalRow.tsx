// The settings drawer's row: how often the followed collections are checked.
import { updateSettings } from '../shared/state';
import { t, type TextKey } from '../strings';
import type { Settings } from '../types';

const CHOICES: Array<[number, TextKey]> = [
  [0, 'followOff'],
  [1, 'followEveryHour'],
  [6, 'followEvery6Hours'],
  [24, 'followEveryDay'],
];

export function FollowIntervalRow({ s }: { s: Settings }) {
  const hours = typeof s.followCheckHours === 'number' ? s.followCheckHours : 6;
  return (
    <label class="row">
      <span>{t('followInterval')}</span>
      <select
        aria-label={t('followInterval')}
        value={String(hours)}
        onChange={(e) => void updateSettings({ followCheckHours: Number((e.target as HTMLSelectElement).value) })}
      >
        {CHOICES.map(([value, key]) => (
          <option key={value} value={String(value)}>
            {t(key)}
          </option>
        ))}
      </select>
    </label>
  );
}
