#!/usr/bin/env bash
# Runs a replicated Redis on this machine, all of it in one directory: a
# master and two replicas on 127.0.0.1, watched by three Sentinels that
# promote a replica when the master fails (master name "wrenspeak", quorum
# 2, a master silent for 2 s counts as down, a failover is retried after
# 10 s). Nothing is saved to disk. Used by scripts/ha.sh and by the failover
# tests.
#
# Usage:
#   scripts/sentinels.sh start DIR [BASEPORT]
#                               start the three Redis servers and the three
#                               Sentinels, wait until the replicas are linked
#                               and the Sentinels know each other, and write
#                               DIR/sentinels.env (exit status 3 when a set
#                               already runs in DIR)
#   scripts/sentinels.sh stop DIR
#                               stop everything that start launched in DIR
#   scripts/sentinels.sh master DIR
#                               print the current master (host:port) as the
#                               first Sentinel that answers sees it
#   scripts/sentinels.sh kill-master DIR
#                               SIGKILL the current master
#   scripts/sentinels.sh restart DIR N
#                               start Redis server N (1, 2 or 3) again after it
#                               ended, as a replica of the current master
#   scripts/sentinels.sh status DIR
#                               each server's role and each Sentinel's master
#
# Ports, from BASEPORT (default 6400): Redis servers BASEPORT, +1 and +2 (the
# first starts as the master), Sentinels BASEPORT+10, +11 and +12.
# DIR/sentinels.env holds REDIS_SENTINELS (host:port,...) and
# REDIS_MASTER_NAME, the server's settings for Sentinel, and
# SENTINELS_REDIS_PORTS.
#
# Every process it starts runs in a session of its own, its PID kept in DIR;
# stop signals exactly those.
set -euo pipefail

prog=sentinels
# shellcheck source=scripts/process.sh
source "$(dirname "${BASH_SOURCE[0]}")/process.sh"

readonly START_TIMEOUT=30
readonly STOP_TIMEOUT=10
readonly MASTER_NAME=wrenspeak
readonly INDEXES=(1 2 3)

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

abs_dir() {
  [[ -n "${1:-}" ]] || usage
  mkdir -p "$1"
  local dir
  dir=$(cd "$1" && pwd)
  # Sentinel's configuration names it unquoted.
  [[ "$dir" =~ ^[A-Za-z0-9._/-]+$ ]] || die "DIR may hold only letters, digits and . _ / -: $dir"
  echo "$dir"
}

index_arg() {
  [[ "${1:-}" =~ ^[123]$ ]] || die "N is 1, 2 or 3, not '${1:-}'"
  echo "$1"
}

# The pid in FILE if that process still runs Redis (a server or a Sentinel).
redis_pid() {
  recorded_pid "$1" 'redis-(server|sentinel)'
}

stop_recorded() {
  local file=$1 pid deadline
  if pid=$(redis_pid "$file"); then
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    deadline=$((SECONDS + STOP_TIMEOUT))
    while pid_alive "$pid" && ((SECONDS < deadline)); do sleep 0.05; done
    pid_alive "$pid" && { kill -KILL "$pid" 2>/dev/null || true; }
  fi
  rm -f "$file"
}

option_get() {
  [[ -f "$1/options" ]] || return 0
  awk -F= -v k="$2" '$1 == k { sub(/^[^=]*=/, ""); v = $0 } END { if (v != "") print v }' "$1/options"
}

base_port() {
  local base
  base=$(option_get "$1" base_port)
  [[ -n "$base" ]] || die "$1 holds no Sentinel set (no $1/options); start one with: $0 start $1"
  echo "$base"
}

cli() { # cli PORT ARGS..: one command, bounded in time
  local port=$1
  shift
  timeout 3 redis-cli -h 127.0.0.1 -p "$port" "$@" 2>/dev/null
}

# host:port of the master as the first Sentinel that answers sees it.
current_master() {
  local dir=$1 base i answer
  base=$(base_port "$dir")
  for i in "${INDEXES[@]}"; do
    answer=$(cli $((base + 9 + i)) SENTINEL get-master-addr-by-name "$MASTER_NAME") || continue
    answer=$(tr '\n' ' ' <<<"$answer")
    read -r host port _ <<<"$answer"
    [[ -n "${host:-}" && "${port:-}" =~ ^[0-9]+$ ]] || continue
    echo "$host:$port"
    return 0
  done
  return 1
}

start_redis() { # start_redis DIR N [MASTER_PORT]
  local dir=$1 n=$2 master=${3:-} port pid
  port=$(($(base_port "$dir") + n - 1))
  mkdir -p "$dir/r$n"
  local args=(--port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$dir/r$n"
    --logfile "$dir/r$n/redis.log")
  [[ -n "$master" ]] && args+=(--replicaof 127.0.0.1 "$master")
  setsid redis-server "${args[@]}" </dev/null >/dev/null 2>&1 &
  pid=$!
  echo "$pid" >"$dir/r$n/pid"
  local deadline=$((SECONDS + START_TIMEOUT))
  until [[ "$(cli "$port" ping)" == PONG ]]; do
    pid_alive "$pid" || { tail -n 20 "$dir/r$n/redis.log" >&2 || true; die "Redis server $n exited at start-up"; }
    ((SECONDS < deadline)) || die "Redis server $n did not answer within ${START_TIMEOUT}s"
    sleep 0.05
  done
}

start_sentinel() {
  local dir=$1 n=$2 base port pid
  base=$(base_port "$dir")
  port=$((base + 9 + n))
  mkdir -p "$dir/s$n"
  # Sentinel rewrites this file as it learns about the others.
  cat >"$dir/s$n/sentinel.conf" <<CONF
port $port
bind 127.0.0.1
daemonize no
dir $dir/s$n
logfile $dir/s$n/sentinel.log
sentinel monitor $MASTER_NAME 127.0.0.1 $base 2
sentinel down-after-milliseconds $MASTER_NAME 2000
sentinel failover-timeout $MASTER_NAME 10000
sentinel parallel-syncs $MASTER_NAME 1
CONF
  setsid redis-sentinel "$dir/s$n/sentinel.conf" </dev/null >/dev/null 2>&1 &
  pid=$!
  echo "$pid" >"$dir/s$n/pid"
  local deadline=$((SECONDS + START_TIMEOUT))
  until [[ "$(cli "$port" ping)" == PONG ]]; do
    pid_alive "$pid" || { tail -n 20 "$dir/s$n/sentinel.log" >&2 || true; die "Sentinel $n exited at start-up"; }
    ((SECONDS < deadline)) || die "Sentinel $n did not answer within ${START_TIMEOUT}s"
    sleep 0.05
  done
}

stop_everything() {
  local dir=$1 n
  # The Sentinels first, so that none starts a failover while the servers go.
  for n in "${INDEXES[@]}"; do stop_recorded "$dir/s$n/pid"; done
  for n in "${INDEXES[@]}"; do stop_recorded "$dir/r$n/pid"; done
}

start_dir=""
# shellcheck disable=SC2317  # called through the traps
abort_start() {
  trap '' INT TERM HUP PIPE
  if [[ -n "$start_dir" ]]; then
    echo "sentinels: start failed or interrupted, stopping what it started in $start_dir" >&2 || true
    stop_everything "$start_dir" >/dev/null 2>&1 || true
  fi
  exit "$1"
}

cmd_start() {
  (($# == 1 || $# == 2)) || usage
  local dir base n pid running=() deadline sentinels=""
  dir=$(abs_dir "$1")
  base=${2:-6400}
  if [[ ! "$base" =~ ^[0-9]+$ ]] || ((base < 1024 || base > 65500)); then
    die "invalid BASEPORT '$base'"
  fi
  command -v redis-sentinel >/dev/null || die "redis-sentinel not found; run scripts/setup.sh --ha"
  for n in "${INDEXES[@]}"; do
    pid=$(redis_pid "$dir/r$n/pid") && running+=("$pid")
    pid=$(redis_pid "$dir/s$n/pid") && running+=("$pid")
  done
  if ((${#running[@]})); then
    echo "sentinels: a set already runs in $dir (pids ${running[*]}); stop it with: $0 stop $dir" >&2
    exit 3
  fi
  local ports=()
  for n in "${INDEXES[@]}"; do
    ports+=("Redis server $n" 127.0.0.1 $((base + n - 1)) "" "Sentinel $n" 127.0.0.1 $((base + 9 + n)) "")
  done
  # shellcheck source=scripts/instance.sh
  source "$root/scripts/instance.sh"
  ports_free "${ports[@]}"

  start_dir=$dir
  trap 'abort_start 130' INT
  trap 'abort_start 143' TERM
  trap 'abort_start 129' HUP
  # shellcheck disable=SC2154  # rc is the trap's own
  trap 'rc=$?; ((rc == 0)) || abort_start "$rc"' EXIT
  rm -rf "$dir"/r[123] "$dir"/s[123]
  echo "base_port=$base" >"$dir/options"

  start_redis "$dir" 1
  start_redis "$dir" 2 "$base"
  start_redis "$dir" 3 "$base"
  deadline=$((SECONDS + START_TIMEOUT))
  for n in 2 3; do
    until cli $((base + n - 1)) INFO replication | grep -q '^master_link_status:up'; do
      ((SECONDS < deadline)) || die "Redis server $n did not link to the master within ${START_TIMEOUT}s"
      sleep 0.1
    done
  done
  for n in "${INDEXES[@]}"; do start_sentinel "$dir" "$n"; done
  # A failover needs the Sentinels to know each other (by their hello
  # messages through the master, every 2 s) and the replicas.
  for n in "${INDEXES[@]}"; do
    until [[ "$(cli $((base + 9 + n)) SENTINEL ckquorum "$MASTER_NAME")" == *"3 usable Sentinels"* &&
      "$(cli $((base + 9 + n)) SENTINEL replicas "$MASTER_NAME" | grep -c '^name$')" == 2 ]]; do
      ((SECONDS < deadline)) || die "Sentinel $n does not know the others and both replicas after ${START_TIMEOUT}s"
      sleep 0.1
    done
  done
  for n in "${INDEXES[@]}"; do sentinels+="${sentinels:+,}127.0.0.1:$((base + 9 + n))"; done
  {
    echo "REDIS_SENTINELS=$sentinels"
    echo "REDIS_MASTER_NAME=$MASTER_NAME"
    echo "SENTINELS_REDIS_PORTS=$base,$((base + 1)),$((base + 2))"
  } >"$dir/sentinels.env.tmp"
  mv -f "$dir/sentinels.env.tmp" "$dir/sentinels.env"
  start_dir=""
  trap - INT TERM HUP EXIT
  echo "sentinels: ready: master 127.0.0.1:$base, replicas :$((base + 1)) and :$((base + 2)); Sentinels $sentinels (master name $MASTER_NAME)"
}

cmd_stop() {
  (($# == 1)) || usage
  local dir
  dir=$(abs_dir "$1")
  stop_everything "$dir"
  echo "sentinels: stopped everything in $dir."
}

cmd_master() {
  (($# == 1)) || usage
  local dir
  dir=$(abs_dir "$1")
  current_master "$dir" || die "no Sentinel answers"
}

cmd_kill_master() {
  (($# == 1)) || usage
  local dir base master port n pid
  dir=$(abs_dir "$1")
  base=$(base_port "$dir")
  master=$(current_master "$dir") || die "no Sentinel answers"
  port=${master##*:}
  n=$((port - base + 1))
  ((n >= 1 && n <= 3)) || die "the Sentinels name a master ($master) that is not one of $dir"
  pid=$(redis_pid "$dir/r$n/pid") || die "the master, Redis server $n ($master), does not run"
  kill -KILL "$pid"
  while pid_alive "$pid"; do sleep 0.02; done
  echo "sentinels: killed the master, Redis server $n on $master (pid $pid)."
}

cmd_restart() {
  (($# == 2)) || usage
  local dir n base master
  dir=$(abs_dir "$1")
  n=$(index_arg "$2")
  base=$(base_port "$dir")
  redis_pid "$dir/r$n/pid" >/dev/null && die "Redis server $n still runs"
  master=$(current_master "$dir") || die "no Sentinel answers"
  # Started as a replica: as a master of its own it would briefly serve an
  # empty data set before the Sentinels demote it.
  if [[ "$master" == "127.0.0.1:$((base + n - 1))" ]]; then
    start_redis "$dir" "$n"
  else
    start_redis "$dir" "$n" "${master##*:}"
  fi
  echo "sentinels: Redis server $n runs again on 127.0.0.1:$((base + n - 1))."
}

cmd_status() {
  (($# == 1)) || usage
  local dir base n port role
  dir=$(abs_dir "$1")
  base=$(base_port "$dir")
  for n in "${INDEXES[@]}"; do
    port=$((base + n - 1))
    if role=$(cli "$port" ROLE | head -n 1) && [[ -n "$role" ]]; then
      echo "Redis server $n 127.0.0.1:$port: $role"
    else
      echo "Redis server $n 127.0.0.1:$port: not running"
    fi
  done
  for n in "${INDEXES[@]}"; do
    port=$((base + 9 + n))
    if role=$(cli "$port" SENTINEL get-master-addr-by-name "$MASTER_NAME" | tr '\n' ':') && [[ -n "$role" ]]; then
      echo "Sentinel $n 127.0.0.1:$port: master ${role%:}"
    else
      echo "Sentinel $n 127.0.0.1:$port: not running"
    fi
  done
}

(($# >= 1)) || usage
command=$1
shift
case "$command" in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  master) cmd_master "$@" ;;
  kill-master) cmd_kill_master "$@" ;;
  restart) cmd_restart "$@" ;;
  status) cmd_status "$@" ;;
  -h|--help|help) usage ;;
  *) echo "sentinels: unknown command '$command'" >&2; usage ;;
esac
