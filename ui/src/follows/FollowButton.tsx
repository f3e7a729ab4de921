// The "Follow" button of a playlist, album, artist or podcast page; "Following" once it is
// followed, when pressing it asks whether to stop.
import * as native from '../native';
import { t } from '../strings';
import type { Collection } from '../types';
import { isFollowable } from './model';
import { followOf, followPage, pendingFollows, stopAsked } from './state';
import './follows.css';

export function FollowButton({ page }: { page: Collection }) {
  if (!native.hasHost || !isFollowable(page)) return null;
  const followed = followOf(page);
  const busy = pendingFollows.value.has(page.key);
  return (
    <button
      class={followed ? 'ghost follow-button following' : 'ghost follow-button'}
      aria-pressed={followed ? 'true' : 'false'}
      disabled={busy}
      onClick={() => (followed ? (stopAsked.value = followed) : void followPage(page))}
    >
      {followed ? t('followingButton') : t('follow')}
    </button>
  );
}
