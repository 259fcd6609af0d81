# shellcheck shell=bash
# Sourced by the run command's tests (tests/run_command/*_test.sh): runs of
# scripts/run.sh on free ports, with a temporary data folder and .env and the
# binaries of an existing build instead of building build/release, and the
# checks that nothing of a run is left.
#
# Sets: root, db (scripts/db.sh), bin_dir and build_name (the build of
# WRENSPEAK_SERVER_BINARY, default build/test), tmp (removed at exit),
# db_port, ws_port, web_port, run_env (a command prefix giving a run its
# environment; settings after it win) and run_command.
# The test may define leftovers, which the exit trap calls first, whatever
# happened (to kill what it started), and set shown_log, the log whose end
# fail prints.
#
# Functions:
#   new_tag VAR NAME       sets VAR to a new tag; a run started with
#                          WRENSPEAK_RUN_TEST_TAG=<tag> is found by it, whatever
#                          became of its process group (the server runs in a
#                          session of its own), and killed at exit
#   tagged TAG             the pids of the processes that carry TAG
#   accepts PORT           whether 127.0.0.1:PORT accepts connections
#   fail MESSAGE           says so with the end of shown_log, exits 1
#   start_run VAR TAG LOG  starts a run as from a terminal, in a process
#                          group of its own (its leader's pid in VAR)
#   wait_serving PID LOG   until the run's server and web server serve
#   silent_client          connects a WebSocket client that never answers the
#                          server's close (pid in silent_pid)
#   wait_gone PID WHAT     until PID has exited (or is a zombie)
#   wait_exit PID WHAT     until the child PID has exited; status in exit_status
#   check_nothing_left TAG WHAT
#                          fails if a process of TAG, a database of the data
#                          folder or a listener on a port of the run is left
set -euo pipefail

readonly START_TIMEOUT=90
readonly STOP_TIMEOUT=60

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
db=$root/scripts/db.sh
bin_dir=$(cd "$(dirname "${WRENSPEAK_SERVER_BINARY:-$root/build/test/wrenspeak-server}")" && pwd)
build_name=$(basename "$bin_dir")

tmp=""
shown_log=""
silent_pid=""
tags=()

new_tag() {
  printf -v "$1" '%s-%s-%s' "$2" "$$" "$RANDOM"
  tags+=("${!1}")
}

tagged() {
  local f pid
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    tr '\0' '\n' 2>/dev/null <"$f" | grep -qxF "WRENSPEAK_RUN_TEST_TAG=$1" && echo "$pid"
  done
  return 0
}

# shellcheck disable=SC2317  # called through the trap
run_lib_cleanup() {
  local rc=$? pids tag
  trap - EXIT INT TERM
  # Whatever is already gone, the rest is still stopped and removed.
  set +e
  declare -F leftovers >/dev/null && leftovers
  [[ -n "$silent_pid" ]] && kill -KILL "$silent_pid" 2>/dev/null
  pids=$(for tag in "${tags[@]}"; do tagged "$tag"; done)
  # shellcheck disable=SC2086
  [[ -n "$pids" ]] && kill -KILL $pids 2>/dev/null
  wait
  [[ -n "$tmp" ]] && rm -rf "$tmp"
  exit "$rc"
}
trap run_lib_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAIL: $*" >&2
  if [[ -n "$shown_log" && -f "$shown_log" ]]; then
    echo "---- $(basename "$shown_log"):" >&2
    tail -n 40 "$shown_log" >&2
  fi
  exit 1
}

[[ "$bin_dir" == "$root/build/$build_name" ]] ||
  fail "$bin_dir is not a build/NAME folder of $root, which scripts/run.sh could use"

tmp=$(mktemp -d /tmp/wrenspeak-run.XXXXXX)
db_port=$("$db" free-port)
ws_port=$("$db" free-port)
web_port=$("$db" free-port)
while [[ "$ws_port" == "$db_port" ]]; do ws_port=$("$db" free-port); done
while [[ "$web_port" == "$db_port" || "$web_port" == "$ws_port" ]]; do web_port=$("$db" free-port); done

# Settings the caller may have exported would win over the run's .env.
run_env=(env -u DATABASE_URL -u JWT_SECRET -u WS_HOST -u WS_PORT -u REDIS_URL -u METRICS_ADDR
  SHUTDOWN_TIMEOUT=1 WRENSPEAK_LOCAL_DIR="$tmp/local" WRENSPEAK_ENV_DIR="$tmp" WRENSPEAK_BUILD="$build_name"
  WRENSPEAK_PORT="$ws_port" WRENSPEAK_WEB_PORT="$web_port" WRENSPEAK_DB_PORT="$db_port")
run_command=(bash "$root/scripts/run.sh")

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# With job control on, as from a terminal: in a process group of its own
# (its pid is the group's id) and with SIGINT not ignored, which a script's
# background job otherwise has.
start_run() { # start_run VAR TAG LOG [NAME=VALUE...]
  local var=$1 tag=$2 log=$3 pid
  shift 3
  set -m
  "${run_env[@]}" WRENSPEAK_RUN_TEST_TAG="$tag" "$@" "${run_command[@]}" >"$log" 2>&1 </dev/null &
  pid=$!
  set +m
  printf -v "$var" '%s' "$pid"
  [[ "$(ps -o pgid= -p "$pid" | tr -d ' ')" == "$pid" ]] ||
    fail "the run (pid $pid) is not the leader of its process group"
}

# The server says when its listener is bound (a bare connection to it would
# only log a failed handshake); the web server is asked directly.
wait_serving() { # wait_serving PID LOG
  local deadline=$((SECONDS + START_TIMEOUT))
  until grep -q "Awaiting connections" "$2" && accepts "$web_port"; do
    kill -0 "$1" 2>/dev/null || fail "the run (pid $1) exited before serving"
    ((SECONDS < deadline)) || fail "the run (pid $1) did not serve within ${START_TIMEOUT}s"
    sleep 0.1
  done
}

# A client that never answers the server's going-away close holds the
# shutdown open for SHUTDOWN_TIMEOUT, or until it goes. It is the test's own
# (out of the run's process group) and ends when the server closes.
silent_client() {
  /usr/bin/python3 - "$ws_port" >"$tmp/silent.log" 2>&1 <<'PY' &
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(4096) or sys.exit("closed during the handshake")
print(head.split(b"\r\n")[0].decode(), flush=True)
try:
    while s.recv(4096):
        pass
except ConnectionResetError:
    pass
PY
  silent_pid=$!
  local deadline=$((SECONDS + 10))
  until grep -q " 101 " "$tmp/silent.log"; do
    kill -0 "$silent_pid" 2>/dev/null || fail "the silent client could not connect: $(cat "$tmp/silent.log")"
    ((SECONDS < deadline)) || fail "the silent client got no handshake answer"
    sleep 0.05
  done
}

wait_gone() { # wait_gone PID WHAT
  local deadline=$((SECONDS + STOP_TIMEOUT))
  while kill -0 "$1" 2>/dev/null && [[ "$(ps -o stat= -p "$1")" != Z* ]]; do
    ((SECONDS < deadline)) || fail "$2 did not stop within ${STOP_TIMEOUT}s"
    sleep 0.1
  done
}

# shellcheck disable=SC2034  # exit_status is the test's to read
wait_exit() { # wait_exit PID WHAT
  wait_gone "$1" "$2"
  exit_status=0
  wait "$1" || exit_status=$?
}

check_nothing_left() { # check_nothing_left TAG WHAT
  local left port f comm
  left=$(tagged "$1")
  [[ -z "$left" ]] || fail "left running after $2: $(ps -o pid=,args= -p "$(paste -sd, <<<"$left")")"
  # The database also by its data folder, should it have lost the tag.
  for f in /proc/[0-9]*/comm; do
    read -r comm 2>/dev/null <"$f" || continue
    [[ "$comm" == mariadbd || "$comm" == mysqld ]] || continue
    tr '\0' '\n' 2>/dev/null <"${f%/comm}/cmdline" | grep -qxF -- "--datadir=$tmp/local/mariadb/data" &&
      fail "a database of $tmp/local/mariadb is left running after $2 (pid $(basename "${f%/comm}"))"
  done
  for port in "$ws_port" "$web_port" "$db_port"; do
    ! accepts "$port" || fail "port $port still accepts connections after $2"
  done
  return 0
}
