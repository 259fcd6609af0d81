# shellcheck shell=bash disable=SC2154  # prog is the caller's
# Sourced by scripts/run.sh, scripts/cluster.sh and scripts/ha.sh: one instance of this
# checkout at a time, and nothing started over something that already runs.
# Each function prints its refusal as one line prefixed with "$prog: " (the
# caller sets prog) and exits with status 1, before the caller has built or
# started anything.
#
# Functions:
#   instance_claim LOCAL_DIR   hold LOCAL_DIR/run.lock (on descriptor 8) for
#                              the caller's lifetime, or name who holds it
#   instance_describe TEXT     what a second run prints about this one
#   instance_release           forget the description (the lock goes at exit)
#   live_pid FILE REGEX        the pid in FILE if that process runs and its
#                              command line matches REGEX
#   ports_free WHAT HOST PORT VARIABLE [WHAT HOST PORT VARIABLE ...]
#                              refuse, naming each port another program
#                              holds and the variable that moves it
# Long-lived children must not inherit the lock: start them with 8>&-, so
# that the lock means "the script runs" and a leftover is found by its pid.

instance_dir=""

instance_claim() {
  local pid="" text=""
  instance_dir=$1
  mkdir -p "$instance_dir"
  exec 8>>"$instance_dir/run.lock"
  if flock -n 8; then
    return 0
  fi
  if [[ -f "$instance_dir/run.instance" ]]; then
    { read -r pid && read -r text; } <"$instance_dir/run.instance" || true
  fi
  # The holder may not have described itself yet, and a description that an
  # earlier, killed run left may still be there.
  if [[ -n "$text" && "$pid" =~ ^[0-9]+$ &&
    "$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")" =~ (run|cluster|ha)\.sh ]]; then
    echo "$prog: Wrenspeak already runs from this checkout: $text" >&2
  else
    echo "$prog: Wrenspeak already runs from this checkout (another scripts/run.sh, scripts/cluster.sh or scripts/ha.sh holds $instance_dir/run.lock); stop it with Ctrl-C in its terminal" >&2
  fi
  exit 1
}

instance_describe() {
  printf '%s\n%s\n' "$$" "$1" >"$instance_dir/run.instance"
}

instance_release() {
  [[ -n "$instance_dir" ]] && rm -f "$instance_dir/run.instance"
  return 0
}

# A pid reused by an unrelated process does not count, nor does a zombie.
live_pid() {
  local file=$1 regex=$2 pid state cmdline
  [[ -f "$file" ]] || return 1
  pid=$(tr -d ' \n' <"$file" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  state=$(awk '/^State:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || return 1
  [[ -n "$state" && "$state" != Z ]] || return 1
  cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") || return 1
  [[ "$cmdline" =~ $regex ]] || return 1
  echo "$pid"
}

# The arguments come in fours: WHAT HOST PORT VARIABLE, e.g. "the server"
# 127.0.0.1 9001 WRENSPEAK_PORT (HOST may be an IPv6 address in brackets;
# VARIABLE may be empty when the port is fixed). A port counts as held when
# it cannot be bound the way the servers bind it (SO_REUSEADDR, so a
# connection lingering in TIME_WAIT does not count).
ports_free() {
  local i what host port variable taken holder busy=0
  local -a pairs=()
  for ((i = 1; i <= $#; i += 4)); do
    pairs+=("${@:i+1:1}" "${@:i+2:1}")
  done
  taken=$(/usr/bin/python3 - "${pairs[@]}" <<'PY'
import errno, socket, sys
args = sys.argv[1:]
for host, port in zip(args[0::2], args[1::2]):
    try:
        infos = socket.getaddrinfo(host.strip("[]"), int(port), type=socket.SOCK_STREAM,
                                   flags=socket.AI_PASSIVE)
    except OSError:
        continue  # an unknown host is the server's own error to report
    family, kind, proto, _, address = infos[0]
    with socket.socket(family, kind, proto) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(address)
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                print(host, port)
PY
  )
  for ((i = 1; i <= $#; i += 4)); do
    what=${*:i:1} host=${*:i+1:1} port=${*:i+2:1} variable=${*:i+3:1}
    grep -qxF "$host $port" <<<"$taken" || continue
    busy=1
    holder=""
    if command -v ss >/dev/null 2>&1; then
      holder=$(ss -Hltnp "sport = :$port" 2>/dev/null |
        sed -n 's/.*users:(("\([^"]*\)",pid=\([0-9]*\).*/\1, pid \2/p' | head -n 1) || true
    fi
    echo "$prog: port $port ($what, on $host) is in use by another program${holder:+ ($holder)}; stop that${variable:+ or choose another port with $variable}" >&2
  done
  ((busy == 0)) || exit 1
}
