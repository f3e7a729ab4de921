// The theme: the `theme` setting (system, light, dark) becomes the page's effective theme,
// remembered in browser storage for the first frame of the next start; inside the desktop
// window the window's own theme follows the choice.
import { effect } from '@preact/signals';
import * as native from '../native';
import { settings } from '../shared/state';

const prefersLight = window.matchMedia('(prefers-color-scheme: light)');

function apply(choice: string): void {
  const effective = choice === 'light' || choice === 'dark' ? choice : prefersLight.matches ? 'light' : 'dark';
  document.documentElement.dataset.theme = effective;
  try {
    localStorage.setItem('theme', effective);
  } catch {
    // storage off: the next start opens dark
  }
}

export function followTheme(): void {
  let last: string | undefined;
  effect(() => {
    const choice = settings.value?.theme;
    if (!choice) return;
    apply(choice);
    if (choice !== last && native.inApp) {
      native.invoke('shell_set_theme', { theme: choice === 'system' ? null : choice }).catch(() => {});
    }
    last = choice;
  });
  prefersLight.addEventListener('change', () => {
    if (settings.value?.theme === 'system') apply('system');
  });
}
