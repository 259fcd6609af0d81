#!/usr/bin/env bash
# Runs Wrenspeak as a cluster on this machine, over the local database and the
# .env of scripts/run.sh (run that once first): a private Redis, three server
# processes on ports 9001, 9002 and 9003 sharing it, and HAProxy on port 9000
# spreading new connections over them round robin. Clients may use the proxy
# or any process directly; all of them behave as one server. Each process has
# its operations endpoint on 9101-9103, and HAProxy sends new connections only
# to processes whose /readyz answers (database and Redis reachable). Ctrl-C
# stops everything (the servers gracefully; a second Ctrl-C cuts them short).
#
# It runs alone, as scripts/run.sh does: while either runs from this
# checkout, or what an earlier one left behind (its database or Redis), it
# says so in one line and exits with status 1 before starting anything, and
# it names any of its ports that another program holds. It stops only what
# it started itself.
#
# Usage: scripts/cluster.sh
# Environment:
#   WRENSPEAK_DB_PORT     port of the local MariaDB (default: the one in .env)
#   WRENSPEAK_REDIS_PORT  port of the private Redis (default 6390)
#   WRENSPEAK_LOG         server log filter (default info)
#   WRENSPEAK_LOCAL_DIR, WRENSPEAK_ENV_DIR  as for scripts/run.sh
# Logs and state: .local/cluster/ (server-9001.log ..., redis/, haproxy.cfg)
set -euo pipefail

prog=cluster
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
local_dir=${WRENSPEAK_LOCAL_DIR:-$root/.local}
env_dir=${WRENSPEAK_ENV_DIR:-$root}
[[ "$local_dir" == /* ]] || local_dir=$PWD/$local_dir
[[ "$env_dir" == /* ]] || env_dir=$PWD/$env_dir
cd "$root"

# shellcheck source=scripts/instance.sh
source "$root/scripts/instance.sh"
instance_claim "$local_dir"

db=$root/scripts/db.sh
db_dir=$local_dir/mariadb
dir=$local_dir/cluster
env_file=$env_dir/.env
readonly PROXY_PORT=9000
readonly SERVER_PORTS=(9001 9002 9003)
readonly METRICS_PORTS=(9101 9102 9103)

die() {
  echo "cluster: $*" >&2
  exit 1
}

env_value() { # the last value of KEY in .env, without quotes
  [[ -f "$env_file" ]] || return 0
  sed -n "s/^[[:space:]]*\(export[[:space:]]\{1,\}\)\{0,1\}$1[[:space:]]*=[[:space:]]*//p" "$env_file" |
    tail -n 1 | sed -e 's/^"\(.*\)"$/\1/' -e "s/^'\(.*\)'\$/\1/"
}

local_url_re='^mysql://wrenspeak:[A-Za-z0-9]+@(127\.0\.0\.1|localhost):([0-9]+)/wrenspeak$'
env_url=$(env_value DATABASE_URL)
if [[ ! -d "$db_dir/data" || ! "$env_url" =~ $local_url_re ]]; then
  die "no local database yet: run scripts/run.sh once (it creates .local/mariadb and .env), then this"
fi
db_port=${WRENSPEAK_DB_PORT:-${BASH_REMATCH[2]}}
redis_port=${WRENSPEAK_REDIS_PORT:-6390}
[[ "$db_port" =~ ^[0-9]+$ && "$redis_port" =~ ^[0-9]+$ ]] ||
  die "WRENSPEAK_DB_PORT and WRENSPEAK_REDIS_PORT must be numbers"

# What an earlier run that did not get to clean up left running.
left=() pids=()
if pid=$(live_pid "$db_dir/mysqld.pid" '(mariadbd|mysqld) '); then left+=("database (pid $pid)"); pids+=("$pid"); fi
if pid=$(live_pid "$dir/redis/redis.pid" 'redis-server'); then left+=("Redis (pid $pid)"); pids+=("$pid"); fi
if ((${#left[@]})); then
  list=$(printf '%s, ' "${left[@]}")
  echo "cluster: Wrenspeak already runs from this checkout without its script: an earlier run left its ${list%, } running; stop them with: kill ${pids[*]}" >&2
  exit 1
fi

ports=("the proxy" 127.0.0.1 "$PROXY_PORT" "")
for i in 0 1 2; do
  ports+=("server $((i + 1))" 127.0.0.1 "${SERVER_PORTS[$i]}" ""
    "server $((i + 1))'s operations endpoint" 127.0.0.1 "${METRICS_PORTS[$i]}" "")
done
ports+=("Redis" 127.0.0.1 "$redis_port" WRENSPEAK_REDIS_PORT
  "the database" 127.0.0.1 "$db_port" WRENSPEAK_DB_PORT)
ports_free "${ports[@]}"

instance_describe "scripts/cluster.sh (pid $$) serves ws://127.0.0.1:$PROXY_PORT (HAProxy over ports ${SERVER_PORTS[*]}; database 127.0.0.1:$db_port); stop it with Ctrl-C in its terminal or: kill $$"

db_started=0
redis_started=0
server_pids=()
proxy_pid=""
# shellcheck disable=SC2317  # called through the traps
signal_servers() {
  local p
  for p in "${server_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  return 0
}
# shellcheck disable=SC2317  # called through the trap
stop_all() {
  local rc=$? pid
  trap - EXIT
  # A further signal cuts the servers' graceful shutdown short (a server
  # ends at once on its second signal); the rest still stops.
  trap signal_servers INT TERM HUP
  echo
  if [[ -n "$proxy_pid" ]]; then
    kill "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
  fi
  # Gracefully: each closes its connections and sets its users offline.
  signal_servers
  for pid in "${server_pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null; do wait "$pid" 2>/dev/null || true; done
  done
  # One signalled between its start and the note of its pid.
  for pid in $(jobs -p); do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $(jobs -p); do wait "$pid" 2>/dev/null || true; done
  trap '' INT TERM HUP
  ((redis_started)) && { scripts/redis.sh stop "$dir/redis" || true; }
  ((db_started)) && { "$db" stop "$db_dir" || true; }
  instance_release
  exit "$rc"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

scripts/setup.sh --cluster
scripts/build.sh release

mkdir -p "$dir"
# Neither ran (checked above), so whatever their starts leave, even
# interrupted ones, is this run's to stop; --exclusive refuses one that
# another hand started meanwhile.
db_started=1
rc=0
"$db" start --exclusive "$db_dir" "$db_port" 8>&- || rc=$?
((rc != 3)) || db_started=0
((rc == 0)) || exit "$rc"
redis_started=1
scripts/redis.sh start --exclusive "$dir/redis" "$redis_port" 8>&- || rc=$?
((rc != 3)) || redis_started=0
((rc == 0)) || exit "$rc"

for i in 0 1 2; do
  port=${SERVER_PORTS[$i]}
  log=$dir/server-$port.log
  : >"$log"
  # .env supplies the database and the secret; these win over it. Each in a
  # session of its own, so that the terminal's Ctrl-C reaches only this
  # script, which then signals each server once.
  (
    cd "$env_dir"
    WS_PORT=$port METRICS_ADDR=127.0.0.1:${METRICS_PORTS[$i]} \
      REDIS_URL=redis://127.0.0.1:$redis_port WRENSPEAK_LOG=${WRENSPEAK_LOG:-info} \
      exec setsid "$root/build/release/wrenspeak-server"
  ) 2>"$log" 8>&- &
  server_pids+=($!)
done
for i in 0 1 2; do
  port=${SERVER_PORTS[$i]}
  deadline=$((SECONDS + 40))
  until grep -q "Awaiting connections" "$dir/server-$port.log"; do
    kill -0 "${server_pids[$i]}" 2>/dev/null || { cat "$dir/server-$port.log" >&2; die "the server on port $port exited"; }
    ((SECONDS < deadline)) || die "the server on port $port did not start within 40 s (see $dir/server-$port.log)"
    sleep 0.1
  done
done

# Each proxied connection takes two of HAProxy's descriptors.
maxconn=$((($(ulimit -n) - 100) / 2))
((maxconn > 100000)) && maxconn=100000
{
  printf 'global\n  maxconn %d\n\n' "$maxconn"
  printf 'defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n  timeout tunnel 1h\n\n'
  printf 'frontend chat\n  bind 127.0.0.1:%d\n  default_backend servers\n\n' "$PROXY_PORT"
  printf 'backend servers\n  balance roundrobin\n  option httpchk GET /readyz\n'
  for i in 0 1 2; do
    printf '  server s%d 127.0.0.1:%d check port %d inter 2s\n' "$((i + 1))" "${SERVER_PORTS[$i]}" "${METRICS_PORTS[$i]}"
  done
} >"$dir/haproxy.cfg"
setsid /usr/sbin/haproxy -db -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 8>&- &
proxy_pid=$!
sleep 0.3
kill -0 "$proxy_pid" 2>/dev/null || { cat "$dir/haproxy.log" >&2; die "haproxy did not start"; }

cat <<TEXT

Wrenspeak cluster: ws://127.0.0.1:$PROXY_PORT (HAProxy, round robin) over
ws://127.0.0.1:${SERVER_PORTS[0]}, :${SERVER_PORTS[1]} and :${SERVER_PORTS[2]} (server PIDs ${server_pids[*]}),
Redis on 127.0.0.1:$redis_port, database on 127.0.0.1:$db_port.
Logs: $dir/server-900{1,2,3}.log

Make tokens (alice is 1, bob 2, carol 3) and connect two clients to the proxy:
  build/release/wrenspeak-token 1 3600
  /usr/bin/python3 -m websockets ws://127.0.0.1:$PROXY_PORT
Consecutive connections land on different processes and still talk as on
one server. To see a process fail, kill one (kill -9 <PID>): within about
12 seconds the others set its users offline and announce it.

Ctrl-C stops the proxy, the servers, Redis and the database.
TEXT

wait "$proxy_pid" || true
die "haproxy exited (see $dir/haproxy.log)"
