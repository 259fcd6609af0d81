#!/usr/bin/env bash
# The run command started a second time while a first one serves: the second
# prints one line (where the first serves and how to stop it) and exits with
# status 1; the first still authenticates a user and stores a message; SIGINT
# to the first's process group, as Ctrl-C in its terminal, then stops it
# gracefully, and nothing that either started is left running.
#
# Both runs use free ports, a temporary data folder and .env, and the
# binaries of an existing build instead of building build/release.
#
# Usage: tests/run_command/second_run_test.sh
# Environment: WRENSPEAK_SERVER_BINARY, the server of this checkout's
#   build/NAME (default build/test); ctest passes the one of its build.
set -euo pipefail

readonly START_TIMEOUT=90
readonly STOP_TIMEOUT=60

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
db=$root/scripts/db.sh
bin_dir=$(cd "$(dirname "${WRENSPEAK_SERVER_BINARY:-$root/build/test/wrenspeak-server}")" && pwd)
build_name=$(basename "$bin_dir")

tmp=""
first_pid=""
silent_pid=""
# Every process of a run carries its tag in its environment, so that what
# either left behind is found whatever became of its process group (the
# server runs in a session of its own).
tag_first=first-$$-$RANDOM
tag_second=second-$$-$RANDOM

tagged() { # the pids of the processes that carry tag $1
  local f pid
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    tr '\0' '\n' 2>/dev/null <"$f" | grep -qxF "WRENSPEAK_RUN_TEST_TAG=$1" && echo "$pid"
  done
  return 0
}

# shellcheck disable=SC2317  # called through the trap
cleanup() {
  local rc=$? pids
  trap - EXIT INT TERM
  # Whatever is already gone, the rest is still stopped and removed.
  set +e
  [[ -n "$first_pid" ]] && kill -KILL -- "-$first_pid" 2>/dev/null
  [[ -n "$silent_pid" ]] && kill -KILL "$silent_pid" 2>/dev/null
  pids=$(tagged "$tag_first"; tagged "$tag_second")
  # shellcheck disable=SC2086
  [[ -n "$pids" ]] && kill -KILL $pids 2>/dev/null
  wait
  [[ -n "$tmp" ]] && rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAIL: $*" >&2
  if [[ -f "$tmp/first.log" ]]; then
    echo "---- the first run's output:" >&2
    tail -n 40 "$tmp/first.log" >&2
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

# ------------------------------------------------------------------ the first
# With job control on, as from a terminal: in a process group of its own
# (its pid is the group's id) and with SIGINT not ignored, which a script's
# background job otherwise has.
set -m
"${run_env[@]}" WRENSPEAK_RUN_TEST_TAG="$tag_first" "${run_command[@]}" \
  >"$tmp/first.log" 2>&1 </dev/null &
first_pid=$!
set +m
[[ "$(ps -o pgid= -p "$first_pid" | tr -d ' ')" == "$first_pid" ]] ||
  fail "the first run is not the leader of its process group"

deadline=$((SECONDS + START_TIMEOUT))
# The server says when its listener is bound (a bare connection to it would
# only log a failed handshake); the web server is asked directly.
until grep -q "Awaiting connections" "$tmp/first.log" && accepts "$web_port"; do
  kill -0 "$first_pid" 2>/dev/null || fail "the first run exited before serving"
  ((SECONDS < deadline)) || fail "the first run did not serve within ${START_TIMEOUT}s"
  sleep 0.1
done
echo "the first run serves on ws://127.0.0.1:$ws_port (pid $first_pid)"

# ----------------------------------------------------------------- the second
second_status=0
second_output=$(timeout 60 "${run_env[@]}" WRENSPEAK_RUN_TEST_TAG="$tag_second" \
  "${run_command[@]}" 2>&1 </dev/null) || second_status=$?
echo "the second run (status $second_status): $second_output"
((second_status == 1)) || fail "the second run exited with status $second_status, not 1"
[[ "$(wc -l <<<"$second_output")" == 1 ]] || fail "the second run wrote more than one line"
for expected in "already runs" "ws://127.0.0.1:$ws_port" "http://127.0.0.1:$web_port/" \
    "kill $first_pid"; do
  [[ "$second_output" == *"$expected"* ]] || fail "the second run's line lacks '$expected'"
done
[[ -z "$(tagged "$tag_second")" ]] || fail "the second run left processes behind"

# ------------------------------------------------- the first still does its work
token=$(cd "$tmp" && "$bin_dir/wrenspeak-token" 1 600)
body=$(openssl rand -base64 12)
message_id=$(/usr/bin/python3 - "ws://127.0.0.1:$ws_port" "$token" "$body" <<'PY'
import asyncio, json, sys
import websockets

async def main(url, token, body):
    async with websockets.connect(url) as ws:
        async def reply(kind):
            while True:
                answer = json.loads(await asyncio.wait_for(ws.recv(), 10))
                if answer.get("type") == kind:
                    return answer
                if answer.get("type") == "error":
                    sys.exit(f"error from the server: {answer}")
        await ws.send(json.dumps({"type": "auth", "token": token}))
        auth = await reply("auth_success")
        assert auth["user_id"] == 1 and auth["username"] == "alice", auth
        await ws.send(json.dumps({"type": "message", "to": 2, "encrypted_body": body,
                                  "nonce": "bm9uY2U="}))
        print((await reply("message_sent"))["message_id"])

asyncio.run(main(*sys.argv[1:]))
PY
) || fail "alice could not authenticate and send on the first run's server"
stored=$("$db" sql "$tmp/local/mariadb" wrenspeak -N -B \
  -e "SELECT sender_id, receiver_id, encrypted_body FROM messages WHERE id = $message_id")
[[ "$stored" == "$(printf '1\t2\t%s' "$body")" ]] ||
  fail "message $message_id is not stored as sent: '$stored'"
echo "alice authenticated and message $message_id is stored"

# ------------------------------------------------------------------- stopping
# A client that never answers the server's going-away close holds the
# shutdown open for SHUTDOWN_TIMEOUT (1 s): a second signal reaching the
# server meanwhile (the terminal's and the script's, say) would end it at
# once, without its last word on the shutdown. The client is the test's own
# (out of the first's process group) and ends when the server closes.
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
deadline=$((SECONDS + 10))
until grep -q " 101 " "$tmp/silent.log"; do
  kill -0 "$silent_pid" 2>/dev/null || fail "the silent client could not connect: $(cat "$tmp/silent.log")"
  ((SECONDS < deadline)) || fail "the silent client got no handshake answer"
  sleep 0.05
done

kill -INT -- "-$first_pid"
deadline=$((SECONDS + STOP_TIMEOUT))
while kill -0 "$first_pid" 2>/dev/null && [[ "$(ps -o stat= -p "$first_pid")" != Z* ]]; do
  ((SECONDS < deadline)) || fail "the first run did not stop within ${STOP_TIMEOUT}s of SIGINT"
  sleep 0.1
done
first_status=0
wait "$first_pid" || first_status=$?
first_pid=""
((first_status == 130)) || fail "the first run exited with status $first_status after SIGINT, not 130"
# One signal reached the server: it waited for the silent client until the
# shutdown's deadline, as a second signal would not have let it.
grep -q "Shutdown timed out, [0-9]* connections cut." "$tmp/first.log" ||
  fail "the server did not shut down on a single signal"
wait "$silent_pid" || fail "the silent client: $(cat "$tmp/silent.log")"
silent_pid=""
grep -q "db: stopped." "$tmp/first.log" || fail "the first run did not stop its database"

left=$(tagged "$tag_first")
[[ -z "$left" ]] || fail "left running after SIGINT: $(ps -o pid=,args= -p "$(paste -sd, <<<"$left")")"
for port in "$ws_port" "$web_port" "$db_port"; do
  ! accepts "$port" || fail "port $port still accepts connections"
done
echo "SIGINT stopped the first run (status 130) and everything it started"
