# shellcheck shell=bash disable=SC2154  # prog is the caller's
# Sourced by the scripts that run a service in a directory of their own
# (db.sh, redis.sh, galera.sh, sentinels.sh): refusing in the script's name
# (the caller sets prog), its usage text, and whether a process it recorded
# still runs.
#
# Functions:
#   die TEXT...           print "$prog: TEXT" to standard error, exit 1
#   usage                 print the script's opening comment, exit 2
#   pid_alive PID         PID runs and is no zombie
#   recorded_pid FILE RE  print the pid in FILE if that process runs and its
#                         command name matches ^(RE)$: a number reused by an
#                         unrelated process does not count

die() {
  echo "$prog: $*" >&2
  exit 1
}

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
}

pid_alive() {
  local pid=$1 state
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  state=$(awk '/^State:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z ]]
}

recorded_pid() {
  local file=$1 re=$2 pid
  [[ -f "$file" ]] || return 1
  pid=$(tr -d ' \n' <"$file" 2>/dev/null) || return 1
  pid_alive "$pid" || return 1
  [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" =~ ^($re)$ ]] || return 1
  echo "$pid"
}
