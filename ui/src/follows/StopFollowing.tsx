// The question before stopping to follow a collection. Its files always stay: the dialog says
// so, and the only choice is whether to stop.
import { useEffect, useRef } from 'preact/hooks';
import { formatMessage, t } from '../strings';
import { stopAsked, stopFollowing } from './state';
import './follows.css';

export function StopFollowing() {
  const f = stopAsked.value;
  const box = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = box.current;
    if (f && d && !d.open) d.showModal();
  }, [f]);
  if (!f) return null;
  const close = () => (stopAsked.value = null);
  return (
    <dialog
      ref={box}
      class="stop-following"
      aria-labelledby="stop-following-title"
      aria-describedby="stop-following-body"
      onClose={close}
      onCancel={close}
    >
      <h2 id="stop-following-title">{formatMessage('stopFollowingTitle', { title: f.title })}</h2>
      <p id="stop-following-body">{t('stopFollowingBody')}</p>
      <p class="stop-following-folder muted">{f.folder}</p>
      <div class="dialog-buttons">
        <button class="ghost" onClick={close} autoFocus>
          {t('cancel')}
        </button>
        <button
          class="ghost danger"
          onClick={() => {
            close();
            void stopFollowing(f);
          }}
        >
          {t('stopFollowing')}
        </button>
      </div>
    </dialog>
  );
}
