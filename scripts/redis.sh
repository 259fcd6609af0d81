#!/usr/bin/env bash
# Manages a private Redis server that lives in one directory: no system
# service, nothing saved to disk. Used by scripts/test.sh, scripts/cluster.sh
# and the benchmarks.
#
# Usage:
#   scripts/redis.sh start [--exclusive] DIR PORT
#                                     start redis-server on 127.0.0.1:PORT and
#                                     wait until it answers; one already
#                                     running in DIR is fine, unless
#                                     --exclusive: then exit status 3, so that
#                                     the caller never takes it for its own
#   scripts/redis.sh stop DIR         stop it (SIGTERM to its PID) and wait
#
# A start that fails or is interrupted (Ctrl-C, SIGTERM) stops the server it
# launched.
set -euo pipefail

prog=redis
# shellcheck source=scripts/process.sh
source "$(dirname "${BASH_SOURCE[0]}")/process.sh"

readonly START_TIMEOUT=10
readonly STOP_TIMEOUT=10

abs_dir() {
  [[ -n "${1:-}" ]] || usage
  mkdir -p "$1"
  (cd "$1" && pwd)
}

# The PID in DIR/redis.pid if that process is still a running redis-server.
server_pid() {
  recorded_pid "$1/redis.pid" redis-server
}

# The server a start launched, until it answers.
launched=""

# SIGTERM, and SIGKILL when that took longer than STOP_TIMEOUT.
stop_pid() {
  local pid=$1 deadline
  kill -TERM "$pid" 2>/dev/null || true
  deadline=$((SECONDS + STOP_TIMEOUT))
  while pid_alive "$pid"; do
    if ((SECONDS >= deadline)); then
      kill -KILL "$pid" 2>/dev/null || true
      return 0
    fi
    sleep 0.05
  done
}

# shellcheck disable=SC2317  # called through the traps
abort_start() {
  trap '' INT TERM HUP
  if [[ -n "$launched" ]] && pid_alive "$launched"; then
    echo "redis: start interrupted, stopping the server it launched (pid $launched)" >&2
    stop_pid "$launched"
  fi
  exit "$1"
}

cmd_start() {
  local exclusive=0
  if [[ "${1:-}" == --exclusive ]]; then
    exclusive=1
    shift
  fi
  (($# == 2)) || usage
  local dir port pid deadline
  dir=$(abs_dir "$1")
  port=$2
  [[ "$port" =~ ^[0-9]+$ ]] && ((port >= 1 && port <= 65535)) || die "invalid port '$port'"
  command -v redis-server >/dev/null || die "redis-server not found; run scripts/setup.sh --test"
  if pid=$(server_pid "$dir"); then
    if ((exclusive)); then
      echo "redis: a server (pid $pid) already runs in $dir; stop it with: $0 stop $dir" >&2
      exit 3
    fi
    echo "redis: already running in $dir (pid $pid)."
    return 0
  fi
  trap 'abort_start 130' INT
  trap 'abort_start 143' TERM
  trap 'abort_start 129' HUP
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir" \
    --logfile "$dir/redis.log" </dev/null >/dev/null 2>&1 &
  pid=$!
  launched=$pid
  echo "$pid" >"$dir/redis.pid"
  deadline=$((SECONDS + START_TIMEOUT))
  until [[ "$(redis-cli -p "$port" ping 2>/dev/null)" == PONG ]]; do
    pid_alive "$pid" || { tail -n 20 "$dir/redis.log" >&2 || true; die "redis-server exited at start-up"; }
    if ((SECONDS >= deadline)); then
      kill -KILL "$pid" 2>/dev/null || true
      die "redis-server did not answer within ${START_TIMEOUT}s"
    fi
    sleep 0.05
  done
  launched=""
  trap - INT TERM HUP
  echo "redis: ready on 127.0.0.1:$port (pid $pid)."
}

cmd_stop() {
  (($# == 1)) || usage
  local dir pid
  dir=$(abs_dir "$1")
  if ! pid=$(server_pid "$dir"); then
    rm -f "$dir/redis.pid"
    return 0
  fi
  stop_pid "$pid"
  rm -f "$dir/redis.pid"
  echo "redis: stopped (pid $pid)."
}

(($# >= 1)) || usage
command=$1
shift
case "$command" in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  -h|--help|help) usage ;;
  *) echo "redis: unknown command '$command'" >&2; usage ;;
esac
