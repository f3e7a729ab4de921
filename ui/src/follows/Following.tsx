// The sidebar's "Following" section: each followed collection with its cover and its last
// check, opening its page; its menu checks it now, opens its folder or stops following it.
import { memo } from 'preact/compat';
import { MoreIcon } from '../shared/icons';
import { showContextMenu, submitSearch, type MenuItem } from '../shared/state';
import { Tip } from '../shared/Tooltip';
import { Cover } from '../shared/widgets';
import { formatMessage, t } from '../strings';
import type { Follow } from '../types';
import { statusLine } from './model';
import { checkNow, follows, now, openFolder, stopAsked } from './state';
import './follows.css';

function followMenu(f: Follow): MenuItem[] {
  return [
    { label: t('checkNow'), disabled: f.checking, run: () => checkNow(f) },
    { label: t('openFolder'), run: () => openFolder(f) },
    { separator: true },
    { label: t('stopFollowing'), danger: true, run: () => (stopAsked.value = f) },
  ];
}

const lineId = (f: Follow) => `follow-line-${f.key.replace(/[^A-Za-z0-9_-]/g, '_')}`;

const FollowEntry = memo(function FollowEntry({ f, at }: { f: Follow; at: number }) {
  const status = statusLine(f, at);
  const open = (e: MouseEvent) => {
    e.preventDefault();
    // From the keyboard the menu opens beside its button.
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const x = e.clientX || r.left;
    const y = e.clientY || r.bottom;
    showContextMenu(x, y, followMenu(f));
  };
  return (
    <li class="follow-entry" onContextMenu={open}>
      <Tip text={f.title} block>
        <button class="follow-open" aria-describedby={lineId(f)} onClick={() => void submitSearch(f.link)}>
          <Cover src={f.cover} size={40} />
          <span class="follow-text">
            <span class="title">{f.title}</span>
            {/* Named by its title alone; the status line is its description. */}
            <span class={status.warning ? 'follow-line warning' : 'follow-line'} id={lineId(f)} aria-hidden="true">
              {status.text}
            </span>
          </span>
        </button>
      </Tip>
      <button class="icon-button follow-more" aria-label={formatMessage('followMenu', { title: f.title })} aria-haspopup="menu" onClick={open}>
        <MoreIcon />
      </button>
    </li>
  );
});

/** The sidebar's section of followed collections; nothing while none is followed. */
export function Following() {
  const list = follows.value;
  const at = now.value;
  if (list.length === 0) return null;
  return (
    <section class="sidebar-section following" aria-labelledby="following-heading">
      <h2 id="following-heading">{t('followingHeading')}</h2>
      <ul class="follows">
        {list.map((f) => (
          <FollowEntry key={f.key} f={f} at={at} />
        ))}
      </ul>
    </section>
  );
}
