#!/usr/bin/env bash
# Manages a private MariaDB instance that lives entirely in one directory:
# no system service, no /etc/mysql configuration, root over the socket only.
# Used by scripts/test.sh, scripts/run.sh and by tests that restart the DB.
#
# Usage:
#   scripts/db.sh init DIR          create DIR/data unless it exists
#   scripts/db.sh start [--exclusive] DIR [PORT]
#                                   start the server on 127.0.0.1:PORT and wait
#                                   until it answers (PORT defaults to the one
#                                   of the previous start in DIR); a server
#                                   already running in DIR is fine, unless
#                                   --exclusive: then exit status 3, so that
#                                   the caller never takes it for its own
#   scripts/db.sh stop DIR          stop the server and wait until it is gone
#   scripts/db.sh status DIR        exit 0 if the server answers, 1 if not
#   scripts/db.sh sql DIR [ARGS..]  run the mariadb client as root over the
#                                   socket; SQL comes from stdin
#   scripts/db.sh free-port         print a free TCP port on 127.0.0.1
#
# Environment for start: DB_TIME_ZONE (e.g. +05:00) becomes the server's
# --default-time-zone, DB_AUTOINC_LOCK_MODE (0, 1 or 2) its
# --innodb-autoinc-lock-mode. The port and these of a start are remembered in
# DIR/options, so a later "start DIR" brings the same server back even
# without them (tests stop and start the server to simulate an outage).
# A start that fails or is interrupted (Ctrl-C, SIGTERM) stops the server it
# launched; stop stops whatever server runs in DIR.
set -euo pipefail

prog=db
# shellcheck source=scripts/process.sh
source "$(dirname "${BASH_SOURCE[0]}")/process.sh"

readonly START_TIMEOUT=30
readonly STOP_TIMEOUT=30

# mariadbd lives in /usr/sbin, which is not on every PATH.
find_tool() {
  local t
  t=$(command -v "$1" 2>/dev/null) && { echo "$t"; return; }
  for t in "/usr/sbin/$1" "/usr/bin/$1"; do
    [[ -x "$t" ]] && { echo "$t"; return; }
  done
  die "$1 not found; run scripts/setup.sh"
}

abs_dir() {
  [[ -n "${1:-}" ]] || usage
  mkdir -p "$1"
  (cd "$1" && pwd)
}

socket_of() {
  local sock="$1/mysqld.sock"
  # Unix socket paths are limited to 107 bytes.
  ((${#sock} <= 100)) || die "path too long for a Unix socket: $sock (use a shorter DIR)"
  echo "$sock"
}

# The pid in DIR/mysqld.pid if that process is still a running mariadbd;
# guards against signalling an unrelated process that reused the number.
server_pid() {
  recorded_pid "$1/mysqld.pid" 'mariadbd|mysqld'
}

ping_server() {
  "$(find_tool mariadb-admin)" --no-defaults --protocol=socket --socket="$(socket_of "$1")" \
    -uroot --connect-timeout=2 ping >/dev/null 2>&1
}

option_get() {
  local file="$1/options" key=$2
  [[ -f "$file" ]] || return 0
  awk -F= -v k="$key" '$1 == k { sub(/^[^=]*=/, ""); v = $0 } END { if (v != "") print v }' "$file"
}

option_set() {
  local file="$1/options" key=$2 value=$3 tmp
  tmp=$(mktemp "$1/options.XXXXXX")
  if [[ -f "$file" ]]; then
    awk -F= -v k="$key" '$1 != k' "$file" >"$tmp"
  fi
  printf '%s=%s\n' "$key" "$value" >>"$tmp"
  mv -f "$tmp" "$file"
}

cmd_init() {
  (($# == 1)) || usage
  local dir
  dir=$(abs_dir "$1")
  if [[ -d "$dir/data" ]]; then
    echo "db: $dir/data exists, nothing to initialise."
    return 0
  fi
  echo "db: initialising $dir/data"
  # Build into a scratch directory and rename it, so an interrupted run never
  # leaves a half-made data directory that a later init would accept.
  rm -rf "$dir/data.init"
  mkdir -p "$dir/tmp"
  if ! "$(find_tool mariadb-install-db)" --no-defaults --user=root --datadir="$dir/data.init" \
      --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=socket --skip-test-db --skip-name-resolve \
      >"$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2
    rm -rf "$dir/data.init"
    die "mariadb-install-db failed"
  fi
  mv "$dir/data.init" "$dir/data"
}

# The server a start launched (and its DIR), until it answers.
launched=""
launched_dir=""

# shellcheck disable=SC2317  # called through the traps
abort_start() {
  # The caller's output may be a pipe that the same Ctrl-C closed: saying
  # so must not end this before the server is stopped.
  trap '' INT TERM HUP PIPE
  local deadline=$((SECONDS + 5))
  if [[ -n "$launched" ]] && pid_alive "$launched"; then
    echo "db: start interrupted, stopping the server it launched (pid $launched)" >&2 || true
    # A signal at the wrong moment of mariadbd's start-up can leave it hung
    # with its signals blocked; it has no data to save yet, so SIGKILL after
    # a few seconds of SIGTERMs.
    while pid_alive "$launched" && ((SECONDS < deadline)); do
      kill -TERM "$launched" 2>/dev/null || true
      sleep 0.5
    done
    pid_alive "$launched" && kill -KILL "$launched" 2>/dev/null
    rm -f "$launched_dir/mysqld.pid"
  fi
  exit "$1"
}

cmd_start() {
  local exclusive=0
  if [[ "${1:-}" == --exclusive ]]; then
    exclusive=1
    shift
  fi
  (($# == 1 || $# == 2)) || usage
  local dir port tz autoinc pid sock mariadbd deadline log_offset
  dir=$(abs_dir "$1")
  [[ -d "$dir/data" ]] || die "$dir/data does not exist; run: $0 init $dir"
  port=${2:-$(option_get "$dir" port)}
  [[ -n "$port" ]] || die "no port given and none remembered in $dir/options"
  if [[ ! "$port" =~ ^[0-9]+$ ]] || ((10#$port < 1 || 10#$port > 65535)); then
    die "invalid port '$port'"
  fi
  sock=$(socket_of "$dir")

  if pid=$(server_pid "$dir"); then
    if ((exclusive)); then
      echo "db: a server (pid $pid) already runs in $dir; stop it with: $0 stop $dir" >&2
      exit 3
    fi
    if [[ "$port" != "$(option_get "$dir" port)" ]]; then
      die "a server (pid $pid) already runs in $dir on port $(option_get "$dir" port), not $port"
    fi
    if ping_server "$dir"; then
      echo "db: already running in $dir (pid $pid)."
      return 0
    fi
    die "a server (pid $pid) owns $dir but does not answer; run: $0 stop $dir"
  fi
  rm -f "$dir/mysqld.pid"

  if [[ -n "${DB_TIME_ZONE:-}" ]]; then
    tz=$DB_TIME_ZONE
    option_set "$dir" time_zone "$tz"
  else
    tz=$(option_get "$dir" time_zone)
  fi
  if [[ -n "${DB_AUTOINC_LOCK_MODE:-}" ]]; then
    [[ "$DB_AUTOINC_LOCK_MODE" =~ ^[012]$ ]] || die "DB_AUTOINC_LOCK_MODE takes 0, 1 or 2"
    autoinc=$DB_AUTOINC_LOCK_MODE
    option_set "$dir" autoinc_lock_mode "$autoinc"
  else
    autoinc=$(option_get "$dir" autoinc_lock_mode)
  fi
  option_set "$dir" port "$port"


  # A tmpdir of its own: a MariaDB server deletes every "#sql*" file in its
  # tmpdir as it starts, so with a shared /tmp, an instance starting while
  # another runs or is being initialised removes that one's temporary tables.
  mkdir -p "$dir/tmp"
  local opts=(--no-defaults --user=root --datadir="$dir/data" --tmpdir="$dir/tmp"
    --bind-address=127.0.0.1 --port="$port" --socket="$sock"
    --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" --skip-log-bin
    --skip-name-resolve --innodb-buffer-pool-size=32M --innodb-log-file-size=16M
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci
    --skip-performance-schema)
  [[ -n "$tz" ]] && opts+=(--default-time-zone="$tz")
  [[ -n "$autoinc" ]] && opts+=(--innodb-autoinc-lock-mode="$autoinc")

  mariadbd=$(find_tool mariadbd)
  # Only this start's part of the error log is shown when it fails.
  log_offset=$(($(stat -c %s "$dir/error.log" 2>/dev/null || echo 0) + 1))
  echo "db: starting MariaDB in $dir on 127.0.0.1:$port${tz:+ (time zone $tz)}"
  trap 'abort_start 130' INT
  trap 'abort_start 143' TERM
  trap 'abort_start 129' HUP
  # Detach stdio so the server never holds a caller's pipe open (a test that
  # runs this script through popen would otherwise wait for it forever).
  "$mariadbd" "${opts[@]}" </dev/null >>"$dir/console.log" 2>&1 &
  pid=$!
  launched=$pid
  launched_dir=$dir
  echo "$pid" >"$dir/mysqld.pid"

  deadline=$((SECONDS + START_TIMEOUT))
  until ping_server "$dir"; do
    if ! pid_alive "$pid"; then
      echo "db: mariadbd exited during start-up; $dir/error.log:" >&2
      tail -c +"$log_offset" "$dir/error.log" >&2 2>/dev/null || true
      exit 1
    fi
    if ((SECONDS >= deadline)); then
      echo "db: no answer after ${START_TIMEOUT}s; $dir/error.log:" >&2
      tail -c +"$log_offset" "$dir/error.log" >&2 2>/dev/null || true
      kill -KILL "$pid" 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
  done
  # mariadbd rewrites the pid file itself; keep ours in case it has not yet.
  echo "$pid" >"$dir/mysqld.pid"
  launched=""
  trap - INT TERM HUP
  echo "db: ready (pid $pid)."
}

# SIGTERM, then SIGKILL after STOP_TIMEOUT; returns once the process is gone.
stop_pid() {
  local pid=$1 deadline
  kill -TERM "$pid" 2>/dev/null || true
  deadline=$((SECONDS + STOP_TIMEOUT))
  while pid_alive "$pid"; do
    if ((SECONDS >= deadline)); then
      echo "db: pid $pid still running after ${STOP_TIMEOUT}s, sending SIGKILL" >&2
      kill -KILL "$pid" 2>/dev/null || true
      deadline=$((SECONDS + 5))
      while pid_alive "$pid"; do
        ((SECONDS < deadline)) || die "pid $pid survived SIGKILL"
        sleep 0.1
      done
      return 0
    fi
    sleep 0.1
  done
}

cmd_stop() {
  (($# == 1)) || usage
  local dir pid
  dir=$(abs_dir "$1")
  if ! pid=$(server_pid "$dir"); then
    rm -f "$dir/mysqld.pid"
    echo "db: not running in $dir."
    return 0
  fi
  echo "db: stopping MariaDB in $dir (pid $pid)"
  stop_pid "$pid"
  rm -f "$dir/mysqld.pid"
  echo "db: stopped."
}

cmd_status() {
  (($# == 1)) || usage
  local dir pid
  dir=$(abs_dir "$1")
  if pid=$(server_pid "$dir") && ping_server "$dir"; then
    echo "db: running in $dir (pid $pid, port $(option_get "$dir" port))."
    return 0
  fi
  echo "db: not running in $dir."
  return 1
}

cmd_sql() {
  (($# >= 1)) || usage
  local dir
  dir=$(abs_dir "$1")
  shift
  exec "$(find_tool mariadb)" --no-defaults --protocol=socket --socket="$(socket_of "$dir")" \
    -uroot "$@"
}

cmd_free_port() {
  (($# == 0)) || usage
  local py
  py=$(command -v python3 2>/dev/null || echo /usr/bin/python3)
  [[ -x "$py" ]] || die "python3 not found; run scripts/setup.sh"
  "$py" -c 'import socket
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

(($# >= 1)) || usage
command=$1
shift
case "$command" in
  init) cmd_init "$@" ;;
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  status) cmd_status "$@" ;;
  sql) cmd_sql "$@" ;;
  free-port) cmd_free_port "$@" ;;
  -h|--help|help) usage ;;
  *) echo "db: unknown command '$command'" >&2; usage ;;
esac
