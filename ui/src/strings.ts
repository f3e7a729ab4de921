// The text table (../strings.json) and the one formatter every screen uses.
import table from '../strings.json';

export type TextKey = keyof typeof table;
export type Values = Record<string, string | number | null | undefined>;

const texts: Record<string, string> = table;

/** The text of a key. */
export function t(key: TextKey): string {
  return texts[key] ?? key;
}

/** A text with every {name} replaced by the value of that name; a missing value gives ''. */
export function formatText(text: string, values: Values = {}): string {
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (_, name: string) => {
    const v = values[name];
    return v === null || v === undefined ? '' : String(v);
  });
}

export function formatMessage(key: TextKey, values: Values = {}): string {
  return formatText(t(key), values);
}

/** The word for a queue state ("state." + state). */
export function stateWord(state: string): string {
  return texts[`state.${state}`] ?? state;
}

/** "Show in Explorer" on Windows, else "Show in Finder". */
export function showInFolderText(): string {
  return navigator.userAgent.includes('Windows') ? t('showInExplorer') : t('showInFinder');
}
