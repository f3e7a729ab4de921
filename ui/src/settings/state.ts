// What the drawer reads besides the settings: the application's version.
import { signal } from '@preact/signals';
import * as native from '../native';

/** "dev" without a host, '' when it cannot be read. */
export const appVersion = signal<string>('');

export async function loadAppVersion(): Promise<void> {
  if (!native.hasHost) {
    appVersion.value = 'dev';
    return;
  }
  try {
    appVersion.value = (await native.invoke<string>('app_version')) ?? '';
  } catch {
    appVersion.value = '';
  }
}
