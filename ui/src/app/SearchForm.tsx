import { useEffect, useRef } from 'preact/hooks';
import { t } from '../strings';
import { SearchIcon, Spinner } from '../shared/icons';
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

export function SearchError() {
  return searchError.value ? (
    <p class="search-error" role="alert">
      {searchError.value}
    </p>
  ) : null;
}
