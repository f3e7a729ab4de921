# zsh zsh_complete.zsh COMPLETION_DIR WORK_DIR LINE...
# Types each LINE and a tab into an interactive zsh (in WORK_DIR, with the completion functions
# of COMPLETION_DIR) and prints, for each, a line "== LINE" and every match the completion
# offered, one a line, sorted.
zmodload zsh/zpty zsh/datetime || exit 2
zpty z zsh -f -i
out=
# Reads what the shell printed until it shows $1 (for at most 20 seconds).
waitfor() {
  local l deadline=$((EPOCHREALTIME + 20))
  out=
  while ((EPOCHREALTIME < deadline)); do
    while zpty -rt z l; do out+=$l; done
    [[ $out == *$1* ]] && return 0
    sleep 0.05
  done
  print -ru2 -- "zsh did not print $1: $out"
  exit 3
}
zpty -w z "PS1=''; cd ${(q)2} && fpath=(${(q)1} \$fpath) && autoload -U compinit && compinit -u -D"
# Every match offered is printed on its own line, marked.
zpty -w z 'compadd() { local -a hits; builtin compadd -O hits "$@"; (( $#hits )) && print -rl -- "" ${(@)^hits/#/<hit>}; builtin compadd "$@" }'
# The quotes keep the echo of the typed command from matching what it prints.
zpty -w z "print '<re''ady>'"
waitfor '<ready>'
for line in "${@[3,-1]}"; do
  zpty -n -w z "$line"$'\t'
  zpty -n -w z $'\C-u'"print '<e''nd>'"$'\n'
  waitfor '<end>'
  print -r -- "== $line"
  print -r -- "${out//$'\r'/}" | grep -a '^<hit>' | sed -e 's/^<hit>//' -e 's/\\//g' | sort -u
done
zpty -d z
