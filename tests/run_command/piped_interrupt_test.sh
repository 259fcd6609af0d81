#!/usr/bin/env bash
# The run command with its output through tee (scripts/run.sh 2>&1 | tee
# run.log), interrupted as a terminal's Ctrl-C does: SIGINT to the whole
# pipeline, which ends tee at once. The run's clean-up then writes into a
# pipe that nobody reads; it must still stop the server, the web server and
# the database, and exit with status 130. A second run afterwards starts as
# usual, rather than refusing over what the first left running.
#
# The interleaving is forced: a client that never answers the server's close
# holds the server's shutdown (and so the clean-up, which follows it) until
# the test has seen tee exit and the run still running, and only then goes.
#
# Both runs use free ports, a temporary data folder and .env, and the
# binaries of an existing build instead of building build/release.
#
# Usage: tests/run_command/piped_interrupt_test.sh
# Environment: WRENSPEAK_SERVER_BINARY, the server of this checkout's
#   build/NAME (default build/test); ctest passes the one of its build.
set -euo pipefail

# shellcheck source=tests/run_command/run_lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/run_lib.sh"

piped_group=""
second_pid=""
tag_piped="" tag_second=""
new_tag tag_piped piped
new_tag tag_second second
shown_log=$tmp/piped.log
# shellcheck disable=SC2317  # called by run_lib's exit trap
leftovers() {
  [[ -n "$piped_group" ]] && kill -KILL -- "-$piped_group" 2>/dev/null
  [[ -n "$second_pid" ]] && kill -KILL -- "-$second_pid" 2>/dev/null
  return 0
}

# ------------------------------------------------------------- the piped run
# As a terminal runs a pipeline: one process group for all of it, which the
# Ctrl-C signals. The run's status goes to a file: bash's wait cannot be
# asked for one process of a pipeline. The shutdown waits for the silent
# client until its close times out (5 s), not cut short by the 1 s
# SHUTDOWN_TIMEOUT of the other runs; the test lets it go well before.
set -m
{
  status=0
  "${run_env[@]}" SHUTDOWN_TIMEOUT=60 WRENSPEAK_RUN_TEST_TAG="$tag_piped" "${run_command[@]}" \
    </dev/null || status=$?
  echo "$status" >"$tmp/piped.status"
} 2>&1 | tee "$tmp/piped.log" >/dev/null &
tee_pid=$!
set +m
piped_group=$(ps -o pgid= -p "$tee_pid" | tr -d ' ')

wait_serving "$piped_group" "$tmp/piped.log"
run_pid=$(pgrep -g "$piped_group" -f '^bash [^ ]*scripts/run\.sh$') ||
  fail "no scripts/run.sh in the pipeline's process group $piped_group"
echo "the piped run serves on ws://127.0.0.1:$ws_port (pid $run_pid, tee $tee_pid)"
silent_client

kill -INT -- "-$piped_group"
wait_gone "$tee_pid" "tee"
# The silent client still holds the server's shutdown: nothing of the
# clean-up has been written yet, and all of it will go into the closed pipe.
kill -0 "$run_pid" 2>/dev/null || fail "the run ended before the test let its server's shutdown finish"
"$db" status "$tmp/local/mariadb" >/dev/null || fail "the database stopped before the server did"
kill -TERM "$silent_pid"
wait "$silent_pid" || true
silent_pid=""

wait_gone "$run_pid" "the piped run"
deadline=$((SECONDS + 10))
until [[ -s "$tmp/piped.status" ]]; do
  ((SECONDS < deadline)) || fail "the piped run's status was not written"
  sleep 0.1
done
wait "$tee_pid" || true
piped_group=""
check_nothing_left "$tag_piped" "SIGINT with tee gone"
run_status=$(<"$tmp/piped.status")
((run_status == 130)) ||
  fail "the piped run exited with status $run_status after SIGINT, not 130 (141 is SIGPIPE)"
echo "SIGINT stopped the piped run (status 130) and everything it started, tee gone first"

# ---------------------------------------------------------- a second run after
shown_log=$tmp/second.log
start_run second_pid "$tag_second" "$tmp/second.log"
wait_serving "$second_pid" "$tmp/second.log"
echo "a second run serves on ws://127.0.0.1:$ws_port (pid $second_pid)"
kill -INT -- "-$second_pid"
wait_exit "$second_pid" "the second run"
second_pid=""
((exit_status == 130)) || fail "the second run exited with status $exit_status after SIGINT, not 130"
grep -q "db: stopped." "$tmp/second.log" || fail "the second run did not stop its database"
check_nothing_left "$tag_second" "the second run's SIGINT"
echo "the second run started normally and stopped on SIGINT"
