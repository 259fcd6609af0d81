#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run Wrenspeak.
# Does nothing when everything is already installed, so it is safe to call
# from every other script.
#
# Usage: scripts/setup.sh [--test] [--fuzz] [--bench] [--cluster] [--ha] [--package]
#   --test     also install the servers the test suite starts (Redis, HAProxy,
#              Prometheus), Chromium and (unless present) Node.js for the
#              browser tests, what --ha installs (the failover tests) and what
#              --package installs (the suite builds, installs and checks the
#              Debian package)
#   --fuzz     also install clang-14 and its libFuzzer runtime
#   --bench    also install gnuplot-nox for the benchmark plots, the profilers
#              and Redis (for the cluster comparison)
#   --cluster  also install Redis and HAProxy (scripts/cluster.sh)
#   --ha       also install the replicated set-up of scripts/ha.sh: Galera for
#              MariaDB with rsync (its state transfer) and ss (which the
#              transfer script uses to watch its port), Redis with Sentinel,
#              HAProxy, socat (which serves HAProxy's health agent) and procps
#   --package  also install what scripts/package.sh needs (dpkg-dev, help2man,
#              lintian) and what the package's own scripts and unit use
#              (adduser, init-system-helpers, systemd for systemd-analyze)
set -euo pipefail

# Boost must be the versioned 1.81 packages: the unversioned libboost-*-dev
# pull in 1.74 and remove 1.81.
packages=(
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libmariadb-dev libssl-dev libfmt-dev libgtest-dev libhiredis-dev liburing-dev prometheus-cpp-dev
  pkg-config cmake g++ make ccache
  mariadb-server mariadb-client openssl python3 python3-websockets
)

usage() {
  echo "usage: $0 [--test] [--fuzz] [--bench] [--cluster] [--ha] [--package]" >&2
  exit 2
}

package_tools=(dpkg-dev help2man lintian adduser init-system-helpers systemd)
ha_tools=(galera-4 rsync iproute2 redis-server redis-sentinel haproxy socat procps)

for arg in "$@"; do
  case "$arg" in
    --test)
      packages+=(redis-server haproxy prometheus chromium chromium-driver "${package_tools[@]}" "${ha_tools[@]}")
      # Node.js runs the browser tests; keep one that the machine already has.
      command -v npm >/dev/null 2>&1 || packages+=(nodejs npm) ;;
    --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
    --bench) packages+=(gnuplot-nox linux-perf heaptrack valgrind redis-server) ;;
    --cluster) packages+=(redis-server haproxy) ;;
    --ha) packages+=("${ha_tools[@]}") ;;
    --package) packages+=("${package_tools[@]}") ;;
    -h|--help) usage ;;
    *) echo "setup: unknown option '$arg'" >&2; usage ;;
  esac
done

is_installed() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) || return 1
  [[ "$status" == installed ]]
}

missing=()
for p in "${packages[@]}"; do
  is_installed "$p" || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "setup: all ${#packages[@]} required packages are installed."
  exit 0
fi

echo "setup: installing missing packages: ${missing[*]}"

if ((EUID == 0)); then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "setup: installing packages needs root (or sudo); missing: ${missing[*]}" >&2
  exit 1
fi

# We always run our own MariaDB instance (scripts/db.sh), so the package's
# system service must not be started by the installation. A policy-rc.d that
# denies every action keeps invoke-rc.d and deb-systemd-invoke from starting
# it; an existing policy is put back afterwards.
policy=/usr/sbin/policy-rc.d
policy_backup=""
restore_policy() {
  if [[ -n "$policy_backup" ]]; then
    "${as_root[@]}" mv -f "$policy_backup" "$policy"
  else
    "${as_root[@]}" rm -f "$policy"
  fi
}
if [[ -e "$policy" ]]; then
  policy_backup=$("${as_root[@]}" mktemp /usr/sbin/policy-rc.d.wrenspeak.XXXXXX)
  "${as_root[@]}" cp -p "$policy" "$policy_backup"
fi
trap restore_policy EXIT
printf '#!/bin/sh\n# Temporarily installed by wrenspeak scripts/setup.sh\nexit 101\n' |
  "${as_root[@]}" tee "$policy" >/dev/null
"${as_root[@]}" chmod 755 "$policy"

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"

still_missing=()
for p in "${missing[@]}"; do
  is_installed "$p" || still_missing+=("$p")
done
if ((${#still_missing[@]} > 0)); then
  echo "setup: packages still not installed: ${still_missing[*]}" >&2
  exit 1
fi
echo "setup: done."
