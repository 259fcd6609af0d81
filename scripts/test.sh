#!/usr/bin/env bash
# Runs the whole test suite: packages, the "test" build, the unit and
# end-to-end tests against a throwaway MariaDB, then the fuzz targets.
#
# Usage: scripts/test.sh [extra ctest arguments, e.g. -L unit or -R Pool]
#
# Environment:
#   SKIP_FUZZ=1       skip the fuzzing step
#   SKIP_BENCH=1      skip the benchmark smoke run
#   FUZZ_SECONDS=N    fuzz each target for N seconds (default 20)
#   SANITIZERS=LIST   sanitizer builds to run the suite under: "asan tsan"
#                     (default), one of them, or "none"
#
# The tests get these variables:
#   WRENSPEAK_TEST_DB_ADMIN_URL  mysql://wrenspeak_admin:<pw>@127.0.0.1:<port>/
#                                (all privileges, with grant option)
#   WRENSPEAK_TEST_DB_DIR        directory of the throwaway instance
#   WRENSPEAK_TEST_DB_PORT       its TCP port on 127.0.0.1
#   WRENSPEAK_TEST_DB_CONTROL    absolute path of scripts/db.sh; a test may run
#                                "$WRENSPEAK_TEST_DB_CONTROL stop|start DIR [PORT]"
#                                and the server comes back on the same port with
#                                the same options
#   WRENSPEAK_TEST_DB_TIME_ZONE  the server's default time zone (+05:00), which
#                                differs from UTC so tests can check that times
#                                are written in UTC
#   WRENSPEAK_TEST_REDIS_URL     redis://127.0.0.1:<port> of a throwaway Redis
#                                (tests that stop Redis or need it to themselves
#                                start their own)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

db=$root/scripts/db.sh
readonly DB_TIME_ZONE_FOR_TESTS=+05:00
fuzz_seconds=${FUZZ_SECONDS:-20}
[[ "$fuzz_seconds" =~ ^[0-9]+$ ]] || { echo "test: FUZZ_SECONDS must be a number" >&2; exit 2; }

ctest_args=("$@")
sanitizers=${SANITIZERS-asan tsan}
for s in $sanitizers; do
  [[ "$s" == asan || "$s" == tsan || "$s" == none ]] ||
    { echo "test: SANITIZERS takes asan, tsan or none, not '$s'" >&2; exit 2; }
done

want_fuzz=0
if [[ -f fuzz/CMakeLists.txt && "${SKIP_FUZZ:-0}" != 1 ]]; then
  want_fuzz=1
fi

summary=()
failed=0
tmp=""
redis_dir=""

record() { # record <step> <PASS|FAIL|SKIP> [detail]
  summary+=("$(printf '%-12s %-4s %s' "$1" "$2" "${3:-}")")
  [[ "$2" == FAIL ]] && failed=1
  return 0
}

section() {
  echo
  echo "==== test: $* ===="
}

print_summary() {
  echo
  echo "==== test summary ===="
  local line
  for line in "${summary[@]}"; do
    echo "  $line"
  done
  if ((failed)); then
    echo "  RESULT: FAILED"
  else
    echo "  RESULT: PASSED"
  fi
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n "$tmp" && -d "$tmp" ]]; then
    "$db" stop "$tmp" || true
    rm -rf "$tmp"
  fi
  if [[ -n "$redis_dir" && -d "$redis_dir" ]]; then
    scripts/redis.sh stop "$redis_dir" || true
    rm -rf "$redis_dir"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- setup + build

section "packages"
setup_args=(--test)
((want_fuzz)) && setup_args+=(--fuzz)
if scripts/setup.sh "${setup_args[@]}"; then
  record setup PASS
else
  record setup FAIL
  print_summary
  exit 1
fi

# The browser tests' driver, puppeteer-core (it drives Debian's Chromium and
# downloads no browser). npm ci runs again only when the lock file changed.
install_browser_driver() {
  local dir=tests/browser stamp lock
  stamp=$dir/node_modules/.installed-lock.sha256
  lock=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1) || return 1
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$lock" ]]; then
    echo "test: $dir/node_modules is up to date."
    return 0
  fi
  (cd "$dir" && npm ci --no-audit --no-fund) || return 1
  echo "$lock" >"$stamp"
}

section "browser-test driver (npm ci)"
if install_browser_driver; then
  record npm PASS
else
  record npm FAIL
  print_summary
  exit 1
fi

section "build (build/test)"
start=$SECONDS
if scripts/build.sh test; then
  record build PASS "$((SECONDS - start))s"
else
  record build FAIL
  print_summary
  exit 1
fi

# ------------------------------------------------------------ throwaway database

# Runs inside "if", where set -e is off, so every step checks for itself.
start_test_db() {
  local port password
  tmp=$(mktemp -d /tmp/wrenspeak-test.XXXXXX) || return 1
  port=$("$db" free-port) || return 1
  password=$(openssl rand -hex 16) || return 1
  "$db" init "$tmp" || return 1
  # Interleaved auto-increment (MySQL 8's default; MariaDB's is 1): inserts
  # take ids without a table lock, so the interleavings of concurrent
  # inserts that the delivery tests force can happen at all.
  DB_TIME_ZONE=$DB_TIME_ZONE_FOR_TESTS DB_AUTOINC_LOCK_MODE=2 "$db" start "$tmp" "$port" || return 1
  "$db" sql "$tmp" <<SQL || return 1
CREATE OR REPLACE USER 'wrenspeak_admin'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE OR REPLACE USER 'wrenspeak_admin'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'wrenspeak_admin'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'wrenspeak_admin'@'localhost' WITH GRANT OPTION;
SQL
  export WRENSPEAK_TEST_DB_ADMIN_URL="mysql://wrenspeak_admin:$password@127.0.0.1:$port/"
  export WRENSPEAK_TEST_DB_DIR=$tmp
  export WRENSPEAK_TEST_DB_PORT=$port
  export WRENSPEAK_TEST_DB_CONTROL=$db
  export WRENSPEAK_TEST_DB_TIME_ZONE=$DB_TIME_ZONE_FOR_TESTS
}

# Every process a test starts carries this id in its environment, so that
# the end of the run can find any that a test left behind.
WRENSPEAK_TEST_RUN_ID=$(openssl rand -hex 8)
export WRENSPEAK_TEST_RUN_ID

section "throwaway MariaDB"
if start_test_db; then
  record database PASS "127.0.0.1:$WRENSPEAK_TEST_DB_PORT in $WRENSPEAK_TEST_DB_DIR"
else
  record database FAIL
  print_summary
  exit 1
fi

# --------------------------------------------------------------- throwaway Redis

start_test_redis() {
  local port
  redis_dir=$(mktemp -d /tmp/wrenspeak-redis.XXXXXX) || return 1
  port=$("$db" free-port) || return 1
  scripts/redis.sh start "$redis_dir" "$port" || return 1
  export WRENSPEAK_TEST_REDIS_URL="redis://127.0.0.1:$port"
}

section "throwaway Redis"
if start_test_redis; then
  record redis PASS "$WRENSPEAK_TEST_REDIS_URL in $redis_dir"
else
  record redis FAIL
  print_summary
  exit 1
fi

# ------------------------------------------------------------------------ ctest

section "ctest $*"
start=$SECONDS
if ctest --test-dir build/test --output-on-failure --no-tests=error -j2 "$@"; then
  record ctest PASS "$((SECONDS - start))s"
else
  record ctest FAIL "$((SECONDS - start))s"
fi

# --------------------------------------------------------------------- fuzzing

# Runs inside "if" (set -e is off), so failures are checked explicitly.
# Builds the libFuzzer targets with clang-14 and runs each for a bounded time
# on its seed corpus (fuzz/corpus/<target>, read only: what libFuzzer adds goes
# to build/fuzz/corpus-work/<target>), so the checked-in corpus never changes.
# Findings land in build/fuzz/findings/.
run_fuzz() {
  scripts/build.sh fuzz || { echo "test: fuzz build failed" >&2; return 1; }
  local targets=() t name seeds work findings log rc=0
  while IFS= read -r t; do
    targets+=("$t")
  done < <(find build/fuzz -path build/fuzz/CMakeFiles -prune -o \
             -type f -perm -u+x -name '*_fuzz' -print | sort)
  if ((${#targets[@]} == 0)); then
    echo "test: no *_fuzz targets were built" >&2
    return 1
  fi
  for t in "${targets[@]}"; do
    name=$(basename "$t")
    seeds=fuzz/corpus/$name
    work=build/fuzz/corpus-work/$name
    findings=build/fuzz/findings/$name
    log=build/fuzz/logs/$name.log
    mkdir -p "$work" "$findings" "$(dirname "$log")"
    local dirs=("$work")
    if [[ -d "$seeds" ]]; then
      dirs+=("$seeds")
    else
      echo "test: warning: no seed corpus $seeds for $name" >&2
    fi
    echo "test: fuzzing $name for ${fuzz_seconds}s"
    if "$t" -max_total_time="$fuzz_seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$findings/" "${dirs[@]}" >"$log" 2>&1; then
      echo "test: $name: $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs, no findings"
    else
      rc=1
      echo "test: $name FAILED; findings in $findings, log tail:" >&2
      tail -n 60 "$log" >&2
    fi
  done
  return "$rc"
}

section "fuzzing"
if ((want_fuzz)); then
  start=$SECONDS
  if run_fuzz; then
    record fuzz PASS "${fuzz_seconds}s per target"
  else
    record fuzz FAIL
  fi
elif [[ ! -f fuzz/CMakeLists.txt ]]; then
  record fuzz SKIP "no fuzz/CMakeLists.txt"
else
  record fuzz SKIP "SKIP_FUZZ=1"
fi

# ------------------------------------------------------------ hooks, not yet on
# Each hook returns 0 on success, 2 while it is not enabled, anything else on
# failure. They run with set -e off, so check every step explicitly.

# Sanitizers: the whole suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan) and with ThreadSanitizer
# (build/tsan), against the same throwaway database. Every report stops the
# process that hit it: a test process then fails its test, and a server that
# the end-to-end tests started writes the report to the standard error they
# capture, which fails the test that was talking to it (tests/support).
run_sanitizers() {
  local flavour start rc=0
  [[ "$sanitizers" == none || -z "$sanitizers" ]] && return 2
  # Options given by the caller come last and so win.
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
  for flavour in $sanitizers; do
    start=$SECONDS
    if ! scripts/build.sh "$flavour"; then
      record "$flavour-build" FAIL "$((SECONDS - start))s"
      rc=1
      continue
    fi
    record "$flavour-build" PASS "$((SECONDS - start))s"
    start=$SECONDS
    # Browser, cluster, failover, Prometheus and package tests exercise the
    # same server code as the rest, and the run command's test the script
    # around it: they run once, in the plain build; the reruns keep to unit,
    # database, end-to-end and restart tests.
    if ctest --test-dir "build/$flavour" --output-on-failure --no-tests=ignore -j2 \
        -LE '^(browser|cluster|prometheus|package|run_command|ha)$' "${ctest_args[@]}"; then
      record "$flavour-ctest" PASS "$((SECONDS - start))s"
    else
      record "$flavour-ctest" FAIL "$((SECONDS - start))s"
      rc=1
    fi
  done
  return "$rc"
}

# Benchmark smoke run: bench/run.sh --smoke, with the tools and server of the
# "test" build (built above, no second optimised build for a smoke run),
# runs every scenario for about a second against the throwaway database, only
# to prove that the benchmarks still work (their figures go to
# build/bench/smoke/, never to bench/results/). A scenario that cannot do its
# work (a server that dies or writes an error, connections that fail, no
# throughput) fails the step.
run_bench_smoke() {
  [[ "${SKIP_BENCH:-0}" == 1 ]] && return 2
  bash bench/run.sh --smoke --build test --admin-url "$WRENSPEAK_TEST_DB_ADMIN_URL" \
    --db-dir "$WRENSPEAK_TEST_DB_DIR" || return 1
}

run_hook() { # run_hook <step> <function>
  local rc=0
  section "$1"
  "$2" || rc=$?
  case $rc in
    0) record "$1" PASS ;;
    2) record "$1" SKIP "not enabled" ;;
    *) record "$1" FAIL ;;
  esac
}
run_hook sanitizers run_sanitizers
run_hook bench-smoke run_bench_smoke

# Processes of this run that outlived the tests that started them: anything
# but the servers this script itself runs for the suite. The scan runs
# without the id, so that it does not find itself.
leftovers() {
  local keep=" ${suite_pids[*]:-} "
  env -u WRENSPEAK_TEST_RUN_ID RUN_ID="$WRENSPEAK_TEST_RUN_ID" KEEP="$keep" bash -c '
    for f in /proc/[0-9]*/environ; do
      pid=${f#/proc/}; pid=${pid%/environ}
      [[ "$KEEP" == *" $pid "* ]] && continue
      tr "\0" "\n" 2>/dev/null <"$f" | grep -qx "WRENSPEAK_TEST_RUN_ID=$RUN_ID" && echo "$pid"
    done; true'
}
suite_pids=()
[[ -n "$tmp" && -f "$tmp/mysqld.pid" ]] && suite_pids+=("$(tr -d ' \n' <"$tmp/mysqld.pid")")
section "leftover processes"
left=$(leftovers)
if [[ -z "$left" ]]; then
  record leftovers PASS
else
  echo "test: processes left behind by the tests:" >&2
  # shellcheck disable=SC2086
  ps -o pid=,args= -p $(echo $left | tr ' ' ',') >&2 || true
  # shellcheck disable=SC2086
  kill -9 $left 2>/dev/null || true
  record leftovers FAIL "$(echo $left | wc -w) processes"
fi

print_summary
((failed == 0))
