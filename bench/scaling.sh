#!/usr/bin/env bash
# The scaling scenario set: the typing relay, the presence fan-out and login
# storm, stored direct messages, connect + authenticate and idle connections,
# with the server pinned to 1, 2, 4 and 8 cores (taskset, IO_THREADS = cores),
# the load generator on cores of its own and MariaDB on one more. With a
# second server binary, each core count runs that one and this build's in
# turn, in the same run. Called by bench/run.sh --scenarios scaling, which
# starts the database; writes scaling.json and (report_scaling.py) scaling.md.
#
# Usage: bench/scaling.sh --admin-url URL --db-pid PID --out DIR --build NAME [--smoke]
# Environment:
#   WRENSPEAK_BEFORE_BINARY  a second server binary (e.g. main's) to compare
#   SCALING_CORES            the server's core counts (default "1 2 4 8";
#                            a smoke run: "1 2")
#   SCALING_ROUNDS           runs of each binary per core count (default 1)
#   SCALING_RELAY_RATE       the typing relay's fixed offered load in frames/s,
#                            run on every core count beside the saturating one
#                            (default 100000; a smoke run: 2000)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

admin_url="" db_pid=0 out="" build=bench smoke=0
while (($#)); do
  case "$1" in
    --admin-url) admin_url=$2; shift ;;
    --db-pid) db_pid=$2; shift ;;
    --out) out=$2; shift ;;
    --build) build=$2; shift ;;
    --smoke) smoke=1 ;;
    *) echo "scaling: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
[[ -n "$admin_url" && -n "$out" ]] || { echo "scaling: --admin-url and --out are required" >&2; exit 2; }

bench="build/$build/bench/wrenspeak-bench"
total=$(nproc --all)
if ((smoke)); then default_cores="1 2"; else default_cores="1 2 4 8"; fi
read -r -a core_counts <<<"${SCALING_CORES:-$default_cores}"
rounds=${SCALING_ROUNDS:-1}
largest=0
for k in "${core_counts[@]}"; do ((k > largest)) && largest=$k; done

# The server takes cores 0..k-1, MariaDB the last core, the generator those
# between. A machine too small for that shares them, and says so.
separate=1
if ((total >= largest + 3)); then
  db_core=$((total - 1))
  generator_cores="$largest-$((total - 2))"
  generator_threads=$((total - 1 - largest))
else
  separate=0
  db_core=""
  generator_cores="0-$((total - 1))"
  generator_threads=2
fi
if [[ -n "$db_core" && "$db_pid" != 0 ]]; then
  taskset -a -p -c "$db_core" "$db_pid" >/dev/null
fi

# Enough load to saturate 8 cores: many pairs, several frames in flight each.
# The same relay at a fixed offered load that one core carries, for the
# CPU per frame at the same load on every core count.
if ((smoke)); then
  load=(--smoke --scenarios relay,capacity,storm,direct --sweep , --connections 100 --idle-duration 0.3)
  fixed=(--smoke --scenarios relay --relay-rate "${SCALING_RELAY_RATE:-2000}")
else
  load=(--scenarios relay,capacity,storm,direct --sweep , --duration 4 --warmup 1 --ceiling-duration 1
        --pairs 400 --relay-window 8 --connections 2000 --fanout-repeats 5 --storm-users 1000
        --idle-duration 3)
  fixed=(--scenarios relay --relay-rate "${SCALING_RELAY_RATE:-100000}" --pairs 400 --duration 4 --warmup 1)
fi

binaries=("after:")
if [[ -n "${WRENSPEAK_BEFORE_BINARY:-}" ]]; then
  binaries=("before:$WRENSPEAK_BEFORE_BINARY" "after:")
fi

tmp=$(mktemp -d /tmp/wrenspeak-scaling.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
rc=0
runs=()
for ((round = 1; round <= rounds; round++)); do
  for k in "${core_counts[@]}"; do
    server_cores="0-$((k - 1))"
    ((separate)) || server_cores="0-$(((k - 1) % total))"
    # Alternated, so that a drift of the machine's load favours neither.
    order=("${binaries[@]}")
    if ((round % 2 == 0)) && ((${#binaries[@]} == 2)); then order=("${binaries[1]}" "${binaries[0]}"); fi
    for entry in "${order[@]}"; do
      label=${entry%%:*}
      binary=${entry#*:}
      file="$tmp/$label-$k-$round.json"
      echo "scaling: $label, server on $k cores ($server_cores), generator on $generator_cores" \
           "($generator_threads threads), database on ${db_core:-shared cores}" >&2
      WRENSPEAK_SERVER_BINARY="$binary" taskset -c "$generator_cores" "$bench" all \
        --admin-url "$admin_url" --db-pid "$db_pid" --out "$file" --threads "$generator_threads" \
        --server-wrapper "/usr/bin/env IO_THREADS=$k /usr/bin/taskset -c $server_cores" "${load[@]}" || rc=1
      WRENSPEAK_SERVER_BINARY="$binary" taskset -c "$generator_cores" "$bench" all \
        --admin-url "$admin_url" --db-pid "$db_pid" --out "${file%.json}-fixed.json" --threads "$generator_threads" \
        --server-wrapper "/usr/bin/env IO_THREADS=$k /usr/bin/taskset -c $server_cores" "${fixed[@]}" || rc=1
      [[ -f "$file" ]] && runs+=("$label:$k:$round:$server_cores:$file")
    done
  done
done

python3 - "$out/scaling.json" "$separate" "$generator_cores" "$generator_threads" "${db_core:-}" "${runs[@]}" <<'PY'
import json, sys
out, separate, gen_cores, gen_threads, db_core = sys.argv[1:6]
doc = {"separate_cores": separate == "1", "generator_cores": gen_cores, "generator_threads": int(gen_threads),
       "database_core": db_core, "runs": []}
for run in sys.argv[6:]:
    label, cores, rnd, server_cores, path = run.split(":", 4)
    with open(path) as f:
        d = json.load(f)
    scenarios = d.get("scenarios", {})
    try:
        with open(path[:-len(".json")] + "-fixed.json") as f:
            scenarios["relay_fixed"] = json.load(f).get("scenarios", {}).get("relay")
    except OSError:
        pass
    doc["runs"].append({"binary": label, "cores": int(cores), "round": int(rnd), "server_cores": server_cores,
                        "mode": d.get("mode"), "scenarios": scenarios})
with open(out, "w") as f:
    json.dump(doc, f, indent=1)
PY
python3 bench/report_scaling.py "$out/scaling.json" "$out"
exit "$rc"
