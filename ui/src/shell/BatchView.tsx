// One download batch: its title, status line and items with their state words. The downloads
// panel replaces it.
import { useEffect, useState } from 'preact/hooks';
import { formatMessage, stateWord } from '../strings';
import type { BatchSummary, QueueItem } from '../types';
import { hideBroken } from './widgets';
import { batches, watchBatch } from './queue';

export function statusLine(b: BatchSummary): string {
  const c = b.counts ?? {};
  const done = (c.done ?? 0) + (c.skipped ?? 0);
  if (!b.done) return formatMessage('downloadingOf', { done, total: b.total });
  return formatMessage('doneOf', { done, total: b.total });
}

export function BatchView({ batchId }: { batchId: string }) {
  const [watch] = useState(() => watchBatch(batchId));
  useEffect(() => watch.stop, [watch]);
  const batch = batches.value.find((b) => b.id === batchId);
  const items: QueueItem[] = watch.items.value ?? [];
  if (!batch) return <section class="page" />;
  return (
    <section class="page" aria-label={batch.title}>
      <header class="page-header">
        {batch.cover && <img class="page-cover" src={batch.cover} alt="" onError={hideBroken} />}
        <div>
          <h1>{batch.title}</h1>
          <p class="meta">{statusLine(batch)}</p>
        </div>
      </header>
      <ul class="items">
        {items.map((it) => (
          <li key={it.key} aria-label={it.track.title}>
            <span class="title">{it.track.title}</span>
            <span class="state">
              {it.state === 'downloading' ? `${Math.round(it.progress ?? 0)}%${it.speed ? ` · ${it.speed}` : ''}` : stateWord(it.state)}
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}
