#!/usr/bin/env bash
# Configures and builds one flavour of the project into build/<name>.
#
# Usage: scripts/build.sh <name> [extra cmake configure arguments...]
#   release  optimised server and tools, no tests
#   test     RelWithDebInfo with warnings as errors and the test suite
#   asan     like test, with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     like test, with ThreadSanitizer
#   fuzz     libFuzzer targets, built with clang-14 (no test suite)
#   bench    optimised benchmarks (no test suite)
#   any other name: RelWithDebInfo with the project's defaults
# Extra arguments go to the cmake configure step after the flavour's own,
# so they can override them (e.g. -DWRENSPEAK_TESTS=ON).
# Environment: WRENSPEAK_JOBS (default 2) sets the build parallelism;
# WRENSPEAK_UNITY=1 compiles the library in batches (for cold builds).
set -euo pipefail

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
}

(($# >= 1)) || usage
name=$1
shift
case "$name" in
  -h|--help) usage ;;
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
jobs=${WRENSPEAK_JOBS:-2}

# One build at a time on this machine, whichever checkout it is for: two at
# once on two cores only thrash each other.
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
