# Bash completion for kelvora: its commands, and the options of each with their values.

_kelvora_reply() {
  # The words of $1 that begin with the current word.
  mapfile -t COMPREPLY < <(compgen -W "$1" -- "$cur")
}

_kelvora_files() {
  # Files (or, with -d, folders) that begin with the current word, names with spaces kept whole.
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen "${1:--f}" -- "$cur")
}

_kelvora() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    _kelvora_reply "call get serve queue commands selftest sync follow unfollow --help --version"
    return 0
  fi
  case ${COMP_WORDS[1]} in
  get)
    case $prev in
    --format) _kelvora_reply "mp3 m4a flac wav" ;;
    --cookies-from-browser) _kelvora_reply "firefox chromium chrome brave edge opera vivaldi" ;;
    --concurrency) _kelvora_reply "1 2 3 4 5 6 7 8" ;;
    --to) _kelvora_files -d ;;
    -i | --input) _kelvora_files -f ;;
    --proxy) ;;
    *)
      [[ $cur == -* ]] && _kelvora_reply "--format --to --concurrency --cookies-from-browser --proxy --force
        --discography --playlist-file --replay-gain -i --input --json --help"
      ;;
    esac
    ;;
  sync)
    case $prev in
    --to) _kelvora_files -d ;;
    --format) _kelvora_reply "mp3 m4a flac wav" ;;
    *) [[ $cur == -* ]] && _kelvora_reply "--to --prune --format --help" ;;
    esac
    ;;
  follow)
    case $prev in
    --to) _kelvora_files -d ;;
    --format) _kelvora_reply "mp3 m4a flac wav" ;;
    *) [[ $cur == -* ]] && _kelvora_reply "--to --format --prune --all-episodes --list --check --help" ;;
    esac
    ;;
  unfollow) [[ $cur == -* ]] && _kelvora_reply "--help" ;;
  serve)
    case $prev in
    --port) ;;
    *) [[ $cur == -* ]] && _kelvora_reply "--port --open" ;;
    esac
    ;;
  queue)
    case $prev in
    --concurrency) _kelvora_reply "1 2 3 4 5 6 7 8" ;;
    *) [[ $cur == -* ]] && _kelvora_reply "--concurrency" ;;
    esac
    ;;
  call)
    case $prev in
    --body) _kelvora_files -f ;;
    --header) ;;
    *) [[ $cur == -* ]] && _kelvora_reply "--header --body" ;;
    esac
    ;;
  selftest) _kelvora_files -f ;;
  esac
  return 0
}

complete -F _kelvora kelvora
