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

# shellcheck source=tests/run_command/run_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/run_lib.sh"

first_pid=""
tag_first="" tag_second=""
new_tag tag_first first
new_tag tag_second second
shown_log=$tmp/first.log
# shellcheck disable=SC2317  # called by run_lib's exit trap
leftovers() {
  [[ -n "$first_pid" ]] && kill -KILL -- "-$first_pid" 2>/dev/null
  return 0
}

# ------------------------------------------------------------------ the first
start_run first_pid "$tag_first" "$tmp/first.log"
wait_serving "$first_pid" "$tmp/first.log"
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
# The silent client holds the shutdown open for SHUTDOWN_TIMEOUT (1 s): a
# second signal reaching the server meanwhile (the terminal's and the
# script's, say) would end it at once, without its last word on the
# shutdown.
silent_client

kill -INT -- "-$first_pid"
wait_exit "$first_pid" "the first run"
first_pid=""
((exit_status == 130)) || fail "the first run exited with status $exit_status after SIGINT, not 130"
# One signal reached the server: it waited for the silent client until the
# shutdown's deadline, as a second signal would not have let it.
grep -q "Shutdown timed out, [0-9]* connections cut." "$tmp/first.log" ||
  fail "the server did not shut down on a single signal"
wait "$silent_pid" || fail "the silent client: $(cat "$tmp/silent.log")"
silent_pid=""
grep -q "db: stopped." "$tmp/first.log" || fail "the first run did not stop its database"

check_nothing_left "$tag_first" SIGINT
echo "SIGINT stopped the first run (status 130) and everything it started"
