#!/usr/bin/env bash
# Runs the benchmarks: installs what they need, builds the optimised server
# and the benchmark tools (scripts/build.sh bench), starts a throwaway MariaDB,
# runs every scenario against a fresh server each, and writes
# bench/results/latest.md, latest.json and latency.svg, the siege's
# siege.md and siege.json, the presence scope's presence-scope.md and
# presence-scope.json, the device scenarios' devices.md and devices.json, the
# push scenarios' push.md and push.json, and the replicated set-ups' ha.md and
# ha.json (a Galera cluster and Redis Sentinels of their own, started with
# scripts/galera.sh and scripts/sentinels.sh; not measured where
# scripts/setup.sh --ha has not installed them). A run of the siege alone (--scenarios siege) writes only
# siege.md and siege.json; of the presence scope alone (--scenarios scope),
# only presence-scope.md and presence-scope.json; of the devices alone
# (--scenarios devices), only devices.md and devices.json; of the replicated
# set-ups alone (--scenarios ha), only ha.md and ha.json; of the push
# scenarios alone (--scenarios push), only push.md and push.json; of the
# scaling set (--scenarios scaling, bench/scaling.sh: the server on 1, 2, 4
# and 8 cores, with WRENSPEAK_BEFORE_BINARY beside it when set), only
# scaling.md and scaling.json.
#
# Usage: bash bench/run.sh [--smoke] [--flush N] [--admin-url URL --db-dir DIR]
#                          [wrenspeak-bench options...]
#   --smoke          about a second per scenario, only to prove that everything
#                    still works; results go to build/bench/smoke/
#   --flush N        innodb_flush_log_at_trx_commit of the throwaway MariaDB
#                    (default 1: every commit is flushed to disk, as in production)
#   --admin-url URL  use this MariaDB account (allowed to create databases)
#   --db-dir DIR     ... of the scripts/db.sh instance in DIR, instead of
#                    starting one (scripts/test.sh passes its own)
#   --out-dir DIR    write the results to DIR instead of bench/results/
#   --build NAME     use the benchmark tools and server of build/NAME (a
#                    scripts/build.sh flavour configured with WRENSPEAK_BENCH=ON;
#                    the test command's smoke run uses its own "test" build)
#                    (for comparisons that should not replace the published ones)
#   WRENSPEAK_SERVER_BINARY=PATH in the environment runs another build of the
#   server (for before/after comparisons, with --out-dir)
#   anything else goes to wrenspeak-bench, e.g. --connections 50000,
#   --scenarios direct,relay or --metrics (build/bench/bench/wrenspeak-bench
#   --help lists all)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
db=$root/scripts/db.sh

usage() {
  awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0" >&2
  exit 2
}

smoke=0
flush=1
admin_url=""
db_dir=""
out_dir=""
build=bench
extra=()
while (($#)); do
  case "$1" in
    --smoke) smoke=1 ;;
    --flush) (($# >= 2)) || usage; flush=$2; shift ;;
    --admin-url) (($# >= 2)) || usage; admin_url=$2; shift ;;
    --db-dir) (($# >= 2)) || usage; db_dir=$2; shift ;;
    --out-dir) (($# >= 2)) || usage; out_dir=$2; shift ;;
    --build) (($# >= 2)) || usage; build=$2; shift ;;
    -h|--help) usage ;;
    *) extra+=("$1") ;;
  esac
  shift
done
[[ "$build" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "bench: --build takes a build name" >&2; exit 2; }
[[ "$flush" =~ ^[012]$ ]] || { echo "bench: --flush takes 0, 1 or 2" >&2; exit 2; }
if [[ -n "$admin_url" && -z "$db_dir" ]] || [[ -z "$admin_url" && -n "$db_dir" ]]; then
  echo "bench: --admin-url and --db-dir go together" >&2
  exit 2
fi

if ((smoke)); then
  out=$root/build/bench/smoke
  extra=(--smoke "${extra[@]}")
else
  out=$root/bench/results
fi
if [[ -n "$out_dir" ]]; then out=$(realpath -m "$out_dir"); fi
mkdir -p "$out"

scripts/setup.sh --bench
scripts/build.sh "$build"

tmp=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n "$tmp" && -d "$tmp" ]]; then
    "$db" stop "$tmp" >/dev/null || true
    rm -rf "$tmp"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [[ -z "$admin_url" ]]; then
  tmp=$(mktemp -d /tmp/wrenspeak-bench.XXXXXX)
  port=$("$db" free-port)
  password=$(openssl rand -hex 16)
  "$db" init "$tmp"
  "$db" start "$tmp" "$port"
  # The durability setting is the one figure here that moves the database
  # ceiling the most; it is stated in the results. The buffer pool and redo
  # log are raised from the test instance's minimum so that a run's few
  # hundred thousand rows stay in memory, as they would in production. The
  # packet size takes the largest message any server setting allows
  # (64 MiB), above MAX_MESSAGE_BYTES as docs/security.md advises. The
  # account gives each benchmark database an account of its own with the
  # README's grants, as the tests do.
  "$db" sql "$tmp" <<SQL
CREATE OR REPLACE USER 'bench'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'bench'@'127.0.0.1' WITH GRANT OPTION;
SET GLOBAL innodb_flush_log_at_trx_commit = $flush;
SET GLOBAL innodb_buffer_pool_size = 268435456;
SET GLOBAL innodb_log_file_size = 268435456;
SET GLOBAL max_allowed_packet = 134217728;
SQL
  admin_url="mysql://bench:$password@127.0.0.1:$port/"
  db_dir=$tmp
fi
db_pid=$(tr -d ' \n' <"$db_dir/mysqld.pid" 2>/dev/null || echo 0)

# The scaling set runs the bench once per server core count (and binary),
# and writes only scaling.md and scaling.json.
for ((i = 0; i + 1 < ${#extra[@]}; i++)); do
  if [[ "${extra[i]}" == --scenarios && "${extra[i + 1]}" == scaling ]]; then
    scaling_args=(--admin-url "$admin_url" --db-pid "$db_pid" --out "$out" --build "$build")
    ((smoke)) && scaling_args+=(--smoke)
    rc=0
    bash bench/scaling.sh "${scaling_args[@]}" || rc=$?
    echo "bench: wrote $out/scaling.md and $out/scaling.json"
    ((smoke)) || cat "$out/scaling.md"
    exit "$rc"
  fi
done

# The siege, the presence scope, the devices or the replicated set-ups alone
# leave the other scenarios' published results as they are.
json=latest.json
for ((i = 0; i + 1 < ${#extra[@]}; i++)); do
  if [[ "${extra[i]}" == --scenarios && "${extra[i + 1]}" == siege ]]; then json=siege.json; fi
  if [[ "${extra[i]}" == --scenarios && "${extra[i + 1]}" == scope ]]; then json=presence-scope.json; fi
  if [[ "${extra[i]}" == --scenarios && "${extra[i + 1]}" == devices ]]; then json=devices.json; fi
  if [[ "${extra[i]}" == --scenarios && "${extra[i + 1]}" == ha ]]; then json=ha.json; fi
  if [[ "${extra[i]}" == --scenarios && "${extra[i + 1]}" == push ]]; then json=push.json; fi
done
rm -f "$out/$json"
# A scenario that failed still leaves its figures for the report; the exit
# status tells.
rc=0
"build/$build/bench/wrenspeak-bench" all --admin-url "$admin_url" --db-pid "$db_pid" \
  --out "$out/$json" "${extra[@]}" || rc=$?
[[ -f "$out/$json" ]] || exit 1
if [[ "$json" != latest.json ]]; then
  # One member a line, as latest.json, so that results compare line by line.
  python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); json.dump(d, open(sys.argv[1], "w"), indent=1)' "$out/$json"
  python3 bench/report.py "$out/$json" "$out"
  echo "bench: wrote $out/${json%.json}.md and $out/$json"
  ((smoke)) || cat "$out/${json%.json}.md"
  exit "$rc"
fi
# The floor of one delivery, measured in the same run and reported beside
# the server's cost per frame.
if ((smoke)); then ceiling_args=(500 2 62 8); else ceiling_args=(5000 40 62 8); fi
if "build/$build/bench/wrenspeak-bench-send-ceiling" "${ceiling_args[@]}" >"$out/send_ceiling.json"; then
  python3 - "$out/latest.json" "$out/send_ceiling.json" <<'PY'
import json, sys
with open(sys.argv[1]) as f:
    doc = json.load(f)
with open(sys.argv[2]) as f:
    doc["send_ceiling"] = json.load(f)
with open(sys.argv[1], "w") as f:
    json.dump(doc, f, indent=1)
PY
else
  rc=1
fi
rm -f "$out/send_ceiling.json"
python3 bench/report.py "$out/latest.json" "$out"
# The plot shows the latency sweep of scenario 1; without it there is none.
if grep -qv '^#' "$out/latency.dat" 2>/dev/null; then
  (cd "$out" && gnuplot latency.gp)
fi
echo "bench: wrote $out/latest.md and $out/latest.json (and latency.svg when scenario 1 ran)"
if ((!smoke)); then
  cat "$out/latest.md"
fi
exit "$rc"
