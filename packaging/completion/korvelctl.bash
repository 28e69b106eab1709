# SPDX-License-Identifier: Apache-2.0
# bash completion for korvelctl. The commands and each command's options are read from
# korvelctl's own --help, which it prints from its one table of options: the completion knows
# every option the installed tool takes, and no other.

# "NAME VALUE" for each option of the command (VALUE empty for a flag), one a line.
_korvelctl_options() {
  "$1" "$2" --help 2>/dev/null |
    sed -n '/^Options:$/,$ s/^  \(--[a-z0-9-]*\)\( [A-Z][A-Z]*\)\{0,1\}  .*/\1\2/p'
}

_korvelctl_files() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen "$1" -- "$2")
}

_korvelctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} tool=${COMP_WORDS[0]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    local commands
    commands=$("$tool" --help 2>/dev/null | sed -n 's/^  \([a-z][a-z0-9-]*\).*/\1/p' | sort -u)
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return
  fi
  local i
  for ((i = 2; i < COMP_CWORD; i++)); do
    # After "--" come the program and its arguments (sign-command): files, as bash offers.
    [[ ${COMP_WORDS[i]} == -- ]] && { _korvelctl_files -f "$cur"; return; }
  done
  local usage value
  usage=$(_korvelctl_options "$tool" "${COMP_WORDS[1]}")
  value=$(awk -v o="$prev" '$1 == o { print $2 }' <<<"$usage")
  case $value in
    DIR) _korvelctl_files -d "$cur"; return ;;
    FILE) _korvelctl_files -f "$cur"; return ;;
    ?*) return ;;  # an id, a time, a name, a URI: nothing to offer
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(awk '{ print $1 }' <<<"$usage") --help" -- "$cur")
    return
  fi
  _korvelctl_files -f "$cur"
}

complete -F _korvelctl korvelctl
