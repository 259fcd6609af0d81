#!/usr/bin/env bash
# Configures and builds one flavour of the project into build/<name>.
#
# Usage: scripts/build.sh <name> [extra cmake configure arguments...]
#        scripts/build.sh --print-jobs   print the parallelism a build would use
#   release  optimised server and tools, no tests
#   test     RelWithDebInfo with warnings as errors and the test suite
#   asan     like test, with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     like test, with ThreadSanitizer
#   fuzz     libFuzzer targets, built with clang-14 (no test suite)
#   bench    optimised benchmarks (no test suite)
#   any other name: RelWithDebInfo with the project's defaults
# Extra arguments go to the cmake configure step after the flavour's own,
# so they can override them (e.g. -DWRENSPEAK_TESTS=ON).
# Environment: WRENSPEAK_JOBS sets the build parallelism (default: one job
# per core this process may run on, as nproc counts them, so taskset and
# cpusets are honoured, but no more than one per GiB of MemAvailable, and at
# least one); WRENSPEAK_UNITY=1 compiles the library in batches (for cold
# builds).
set -euo pipefail

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
}

# A translation unit with Asio, Beast and coroutines takes up to ~800 MB to
# compile: more jobs than GiB available would swap rather than build faster.
default_jobs() {
  local jobs available_kib
  jobs=$(nproc 2>/dev/null) || jobs=1
  available_kib=$(awk '$1 == "MemAvailable:" { print $2 }' /proc/meminfo 2>/dev/null) || true
  if [[ "$available_kib" =~ ^[0-9]+$ ]] && ((available_kib / 1048576 < jobs)); then
    jobs=$((available_kib / 1048576))
  fi
  ((jobs >= 1)) || jobs=1
  echo "$jobs"
}

jobs=${WRENSPEAK_JOBS:-$(default_jobs)}
if [[ ! "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "build: WRENSPEAK_JOBS must be a positive number, not '$jobs'" >&2
  exit 2
fi

(($# >= 1)) || usage
name=$1
shift
case "$name" in
  -h|--help) usage ;;
  --print-jobs) echo "$jobs"; exit 0 ;;
esac
if [[ ! "$name" =~ ^[A-Za-z0-9._-]+$ ]]; then
  echo "build: invalid build name '$name' (letters, digits, '.', '_', '-')" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

args=()
case "$name" in
  release)
    args+=(-DCMAKE_BUILD_TYPE=Release -DWRENSPEAK_TESTS=OFF) ;;
  test)
    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DWRENSPEAK_WERROR=ON -DWRENSPEAK_TESTS=ON
           -DWRENSPEAK_BENCH=ON) ;;
  asan)
    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DWRENSPEAK_WERROR=ON -DWRENSPEAK_TESTS=ON
           "-DWRENSPEAK_SANITIZE=address,undefined") ;;
  tsan)
    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DWRENSPEAK_WERROR=ON -DWRENSPEAK_TESTS=ON
           -DWRENSPEAK_SANITIZE=thread) ;;
  fuzz)
    command -v clang++-14 >/dev/null 2>&1 || {
      echo "build: clang++-14 not found; run scripts/setup.sh --fuzz" >&2
      exit 1
    }
    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14
           -DWRENSPEAK_FUZZ=ON -DWRENSPEAK_TESTS=OFF) ;;
  bench)
    args+=(-DCMAKE_BUILD_TYPE=Release -DWRENSPEAK_BENCH=ON -DWRENSPEAK_TESTS=OFF) ;;
  *)
    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
esac

# WRENSPEAK_UNITY=1 (set by CI, whose builds are all cold) compiles the
# library in batches of sources, about a third less time for a cold build.
if [[ "${WRENSPEAK_UNITY:-0}" == 1 ]]; then
  args+=(-DWRENSPEAK_UNITY=ON)
else
  args+=(-DWRENSPEAK_UNITY=OFF)
fi

if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  echo "build: ccache not found, building without it (scripts/setup.sh installs it)" >&2
fi

dir="build/$name"

# One build at a time on this machine, whichever checkout it is for: each
# takes the cores and memory it found free, and two at once would thrash.
exec 9>/tmp/wrenspeak-build.lock
flock 9

echo "build: configuring $dir"
cmake -S . -B "$dir" "${args[@]}" "$@"
echo "build: building $dir with -j$jobs"
targets=()
if [[ "$name" == fuzz ]]; then
  # Only the fuzz targets: they compile the few sources they exercise, and
  # the library and server are not needed in this flavour.
  while IFS= read -r t; do targets+=(--target "$t"); done < <(
    cmake --build "$dir" --target help | sed -n 's/^\.\.\. \([A-Za-z0-9_]*_fuzz\)$/\1/p')
fi
cmake --build "$dir" -j"$jobs" "${targets[@]}"
echo "build: $dir is up to date."
