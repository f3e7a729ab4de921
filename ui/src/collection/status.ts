// What the queue knows of the listed tracks: the newest queue item of each (for the number
// cell) and the downloaded file of each that is in the library (for the action cell). Read
// again when the list changes and when a `queue` event touches a listed track; one read at a
// time, a change during a read asks for one more.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as native from '../native';
import type { Track } from '../types';

export interface LatestItem {
  key: string;
  state: string;
  progress: number;
  error: string | null;
}

export interface TrackStatus {
  latest: Record<string, LatestItem>;
  files: Record<string, string>;
}

interface QueueEvent {
  version: number;
  batches?: string[];
  items?: string[];
  removed?: boolean;
}

const EMPTY: TrackStatus = { latest: {}, files: {} };
/** At most this many reads a second while items report progress. */
const MIN_GAP_MS = 250;

/** The track id of an item key ("batch:track"; track ids may hold colons themselves). */
const trackOfKey = (key: string) => key.slice(key.indexOf(':') + 1);

export function useTrackStatus(tracks: Track[]): TrackStatus {
  const [status, setStatus] = useState<TrackStatus>(EMPTY);
  const ids = useRef<string[]>([]);
  const idSet = useRef<Set<string>>(new Set());
  const schedule = useRef<(() => void) | null>(null);

  // One reader for the life of the table; the list only changes what it asks for.
  useEffect(() => {
    if (!native.hasHost) return;
    let alive = true;
    let reading = false;
    let again = false;
    let timer: number | undefined;
    let lastRead = -Infinity;

    const read = async () => {
      if (reading) {
        again = true;
        return;
      }
      reading = true;
      try {
        do {
          again = false;
          lastRead = performance.now();
          const list = ids.current;
          if (list.length === 0) {
            if (alive) setStatus(EMPTY);
            continue;
          }
          const [latest, files] = await Promise.all([
            native.invoke<Record<string, LatestItem>>('latest_items', { trackIds: list }),
            native.invoke<Record<string, string>>('library_files', { ids: list }),
          ]);
          if (alive) setStatus({ latest: latest ?? {}, files: files ?? {} });
        } while (again && alive);
      } catch {
        // the next change reads again
      } finally {
        reading = false;
      }
    };
    const later = () => {
      if (timer !== undefined || !alive) return;
      const wait = Math.max(0, MIN_GAP_MS - (performance.now() - lastRead));
      timer = window.setTimeout(() => {
        timer = undefined;
        void read();
      }, wait);
    };
    schedule.current = later;
    const onQueue = (e: QueueEvent) => {
      if (!e) return;
      const touches = e.removed || (e.items ?? []).some((k) => idSet.current.has(trackOfKey(k)));
      if (touches) later();
    };
    let off: (() => void) | null = null;
    void native.listen('queue', onQueue).then((stop) => {
      if (alive) off = stop;
      else stop();
    });
    later();
    return () => {
      alive = false;
      schedule.current = null;
      window.clearTimeout(timer);
      off?.();
    };
  }, []);

  useEffect(() => {
    ids.current = tracks.map((x) => x.id);
    idSet.current = new Set(ids.current);
    schedule.current?.();
  }, [tracks]);

  return status;
}
