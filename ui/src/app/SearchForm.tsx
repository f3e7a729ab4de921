import { useEffect, useRef } from 'preact/hooks';
import { t } from '../strings';
import { CloseIcon, SearchIcon, Spinner } from '../shared/icons';
import { searchBusy, searchError, searchText, submitSearch } from '../shared/state';

export function SearchForm({ large = false }: { large?: boolean }) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  return (
    <form
      class={large ? 'search search-large' : 'search'}
      role="search"
      onSubmit={(e) => {
        e.preventDefault();
        void submitSearch(searchText.value);
      }}
    >
      <span class="search-icon">{searchBusy.value ? <Spinner /> : <SearchIcon />}</span>
      <input
        ref={input}
        type="text"
        aria-label={t('placeholder')}
        placeholder={t('placeholder')}
        spellcheck={false}
        autocomplete="off"
        value={searchText.value}
        onInput={(e) => {
          searchText.value = (e.target as HTMLInputElement).value;
          searchError.value = null;
        }}
      />
    </form>
  );
}

/**
 * The failure of the last search. Over a view it floats at the top of the view area, so it is
 * seen however far the view is scrolled.
 */
export function SearchError({ floating = false }: { floating?: boolean }) {
  const text = searchError.value;
  if (!text) return null;
  if (!floating)
    return (
      <p class="search-error" role="alert">
        {text}
      </p>
    );
  return (
    <div class="search-error floating" role="alert">
      <span>{text}</span>
      <button class="icon-button" aria-label={t('close')} onClick={() => (searchError.value = null)}>
        <CloseIcon />
      </button>
    </div>
  );
}
