// The page's copy of the core player's state: one signal, fed by the `player` event.
import { signal } from '@preact/signals';
import * as native from '../native';
import type { Track } from '../types';

export interface PlayerEntry {
  id: string;
  title: string;
  artists: string;
  cover?: string;
  path?: string;
  track?: Track;
}

export interface PlayerState {
  version: number;
  index: number;
  count: number;
  current: PlayerEntry | null;
  playing: boolean;
  time: number;
  duration: number;
  volume: number;
  muted: boolean;
  error: string | null;
  loading: boolean;
  preview: boolean;
}

export const playerState = signal<PlayerState | null>(null);

/** Takes a state from the core unless an older one arrives late. */
export function takePlayerState(s: PlayerState | null): void {
  if (!s) return;
  const cur = playerState.value;
  if (cur && s.version < cur.version) return;
  playerState.value = s;
}

/** Follows the core's player from now on; the first state is read at once. */
export async function watchPlayer(): Promise<void> {
  await native.listen('player', (state: PlayerState | null) => takePlayerState(state));
  try {
    takePlayerState(await native.invoke<PlayerState>('player_state'));
  } catch {
    // a host without a player: Space stays with the page
  }
}
