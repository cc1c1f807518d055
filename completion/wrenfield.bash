# bash completion for updater, wfmirror, wfshare and birdtool.
# Installed once under each program's name, so that bash-completion loads it
# on demand for whichever is typed first; it needs nothing from bash-completion.

# Fills COMPREPLY with the lines a command prints, one reply each, so that
# names with spaces stay whole (a pipe into mapfile would fill a subshell's).
_wrenfield_reply() {
  mapfile -t COMPREPLY < <("$@")
}

# The updater's store: DIR/updater for the last -i DIR on the line, else the default.
_wrenfield_store() {
  local base="$HOME/.quorvant" i
  for ((i = 1; i < ${#COMP_WORDS[@]} - 1; i++)); do
    [[ ${COMP_WORDS[i]} == -i ]] && base=${COMP_WORDS[i + 1]}
  done
  [[ $base == "~"* ]] && base=$HOME${base:1}
  printf '%s/updater\n' "$base"
}

# The serial numbers that have a folder in the store.
_wrenfield_store_serials() {
  local store path name
  store=$(_wrenfield_store)
  for path in "$store"/*/; do
    name=${path%/}
    name=${name##*/}
    [[ $name =~ ^[0-9A-Fa-f]{8}$ ]] && printf '%s\n' "$name"
  done
}

# The builds the store holds for the module that -d names.
_wrenfield_store_builds() {
  local serial="" store path i
  for ((i = 1; i < ${#COMP_WORDS[@]} - 1; i++)); do
    [[ ${COMP_WORDS[i]} == -d ]] && serial=${COMP_WORDS[i + 1]}
  done
  serial=${serial#0[xX]}
  [[ $serial =~ ^[0-9A-Fa-f]{1,8}$ ]] || return
  store=$(_wrenfield_store)
  for path in "$store/$serial"/*.bird "$store/${serial^^}"/*.bird; do
    [[ -f $path ]] || continue
    path=${path##*/}
    printf '%s\n' "${path%.bird}"
  done | sort -u
}

_wrenfield_serial_devices() {
  local device
  for device in /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/ttyAMA* /dev/serial/by-id/*; do
    [[ -e $device ]] && printf '%s\n' "$device"
  done
}

# Files, those that end in a suffix when one is given, and folders to descend into.
_wrenfield_files() {
  local suffix=$1 cur=$2
  {
    compgen -d -- "$cur"
    if [[ -n $suffix ]]; then compgen -f -X "!*$suffix" -- "$cur"; else compgen -f -- "$cur"; fi
  } | sort -u
}

# compopt fails outside an interactive completion (as in a test); the replies stand without it.
_wrenfield_reply_files() {
  compopt -o filenames 2>/dev/null
  _wrenfield_reply "$@"
}

_wrenfield_updater() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
    -d) _wrenfield_reply compgen -W "$(_wrenfield_store_serials) all" -- "$cur" ;;
    -r) _wrenfield_reply compgen -W "$(_wrenfield_store_serials)" -- "$cur" ;;
    -b) _wrenfield_reply compgen -W "$(_wrenfield_store_builds)" -- "$cur" ;;
    -t) _wrenfield_reply compgen -W "USB TCP RECOVER" -- "$cur" ;;
    -f) _wrenfield_reply_files _wrenfield_files .bird "$cur" ;;
    -s) _wrenfield_reply compgen -W "$(_wrenfield_serial_devices)" -- "$cur" ;;
    -o) _wrenfield_reply compgen -W "2400 4800 9600 19200 38400 57600 115200 230400" -- "$cur" ;;
    -i) _wrenfield_reply_files compgen -d -- "$cur" ;;
    -k) _wrenfield_reply_files _wrenfield_files "" "$cur" ;;
    -X | -m | -l | -u | -Z | --jobs) COMPREPLY=() ;;
    *)
      _wrenfield_reply compgen -W "-B -L -D -G -I -U -OVERRIDE -N -Y -C -J -h -H -n -X -Z -m -i -b -d -t -f -r -s -o -e -l -k -u
                  --help --json --jobs --skip-current --dry-run" -- "$cur" ;;
  esac
}

_wrenfield_wfmirror() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  case $prev in
    --root) _wrenfield_reply_files compgen -d -- "$cur" ;;
    --log) _wrenfield_reply_files _wrenfield_files "" "$cur" ;;
    --listen | --max-* | --*-timeout | --threads) COMPREPLY=() ;;
    *)
      _wrenfield_reply compgen -W "--root --listen --log --help --max-request-line --max-headers --max-header-bytes
                  --request-timeout --idle-timeout --max-connections --max-per-address --threads" -- "$cur" ;;
  esac
}

_wrenfield_wfshare() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  if [[ $prev == --curve ]]; then
    _wrenfield_reply_files compgen -d -- "$cur"
  elif [[ $prev == --keygen ]]; then
    _wrenfield_reply_files _wrenfield_files "" "$cur"
  elif [[ $prev == --interface || $prev == --allow ]]; then
    COMPREPLY=()
  elif ((COMP_CWORD == 1)); then
    # the serial number, or the key maker alone
    [[ $cur == -* ]] && _wrenfield_reply compgen -W "--keygen" -- "$cur" || COMPREPLY=()
  else
    _wrenfield_reply compgen -W "--local-only --interface --allow --curve --keygen" -- "$cur"
  fi
}

_wrenfield_birdtool() {
  local cur=${COMP_WORDS[COMP_CWORD]} first=1
  [[ ${COMP_WORDS[1]} == -v ]] && first=2
  if ((COMP_CWORD < first)) || [[ $cur == -* && $COMP_CWORD == 1 ]]; then
    _wrenfield_reply compgen -W "-v" -- "$cur"
  elif ((COMP_CWORD == first)); then
    _wrenfield_reply compgen -W "info verify dump pack" -- "$cur"
  elif [[ ${COMP_WORDS[first]} == pack ]]; then
    _wrenfield_reply_files _wrenfield_files "$( ((COMP_CWORD == first + 1)) && echo .json)" "$cur"
  elif ((COMP_CWORD == first + 1)); then
    _wrenfield_reply_files _wrenfield_files .bird "$cur"
  else
    COMPREPLY=()
  fi
}

complete -F _wrenfield_updater updater
complete -F _wrenfield_wfmirror wfmirror
complete -F _wrenfield_wfshare wfshare
complete -F _wrenfield_birdtool birdtool
