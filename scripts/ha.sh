#!/usr/bin/env bash
# Runs Wrenspeak on a replicated set-up on this machine, with nothing of it
# on a single process: a three-node Galera cluster behind HAProxy
# (scripts/galera.sh; the database "wrenspeak" with the schema, the
# migrations and three demo users, loaded through the writer), Redis with two
# replicas and three Sentinels (scripts/sentinels.sh), server processes on
# ports 9001-9003 on both, and HAProxy on port 9000 spreading new
# connections over the processes whose /readyz answers (operations
# endpoints on 9101-9103). Any node, Redis master or process can be killed
# while clients keep talking; it prints how. Ctrl-C stops everything (the
# servers gracefully; a second Ctrl-C cuts them short).
#
# The servers take REDIS_SENTINELS and REDIS_MASTER_NAME and follow the
# Redis master through a failover.
#
# It runs alone, as scripts/run.sh and scripts/cluster.sh do: while any of
# them runs from this checkout, or what an earlier run of this one left
# behind, it says so in one line and exits with status 1 before starting
# anything, and it names any of its ports that another program holds. It
# stops only what it started itself.
#
# Usage: scripts/ha.sh
# Environment:
#   WRENSPEAK_HA_SERVERS  number of server processes, 2 or 3 (default 3)
#   WRENSPEAK_LOG         server log filter (default info)
#   WRENSPEAK_LOCAL_DIR, WRENSPEAK_ENV_DIR  as for scripts/run.sh (the .env
#                         there gives the servers their JWT_SECRET: run
#                         scripts/run.sh once first)
# Logs and state: .local/ha/ (server-9001.log ..., galera/, sentinels/,
# haproxy.cfg), made afresh at every run.
set -euo pipefail

prog=ha
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
local_dir=${WRENSPEAK_LOCAL_DIR:-$root/.local}
env_dir=${WRENSPEAK_ENV_DIR:-$root}
[[ "$local_dir" == /* ]] || local_dir=$PWD/$local_dir
[[ "$env_dir" == /* ]] || env_dir=$PWD/$env_dir
cd "$root"

# shellcheck source=scripts/instance.sh
source "$root/scripts/instance.sh"
instance_claim "$local_dir"

dir=$local_dir/ha
galera_dir=$dir/galera
sentinels_dir=$dir/sentinels
env_file=$env_dir/.env
bin=$root/build/release
readonly PROXY_PORT=9000
readonly GALERA_BASE=4500
readonly SENTINELS_BASE=6400
count=${WRENSPEAK_HA_SERVERS:-3}
[[ "$count" =~ ^[23]$ ]] || { echo "ha: WRENSPEAK_HA_SERVERS takes 2 or 3" >&2; exit 2; }
SERVER_PORTS=(9001 9002 9003)
METRICS_PORTS=(9101 9102 9103)
SERVER_PORTS=("${SERVER_PORTS[@]:0:count}")
METRICS_PORTS=("${METRICS_PORTS[@]:0:count}")

die() {
  echo "ha: $*" >&2
  exit 1
}

env_value() { # the last value of KEY in .env, without quotes
  [[ -f "$env_file" ]] || return 0
  sed -n "s/^[[:space:]]*\(export[[:space:]]\{1,\}\)\{0,1\}$1[[:space:]]*=[[:space:]]*//p" "$env_file" |
    tail -n 1 | sed -e 's/^"\(.*\)"$/\1/' -e "s/^'\(.*\)'\$/\1/"
}

[[ -n "$(env_value JWT_SECRET)" ]] ||
  die "no .env with a JWT_SECRET yet: run scripts/run.sh once (it writes .env), then this"

# What an earlier run that did not get to clean up left running.
left=() pids=()
for file in "$galera_dir/haproxy.pid" "$galera_dir"/n[123]/node.pid "$galera_dir"/n[123]/agent.pid \
  "$sentinels_dir"/[rs][123]/pid "$dir"/server-*.pid "$dir/haproxy.pid"; do
  if pid=$(live_pid "$file" '(mariadbd|haproxy|socat|redis-server|redis-sentinel|wrenspeak-server)'); then
    left+=("$(basename "$(dirname "$file")")/$(basename "$file") (pid $pid)")
    pids+=("$pid")
  fi
done
if ((${#left[@]})); then
  echo "ha: Wrenspeak already runs from this checkout without its script: an earlier run of scripts/ha.sh left ${#pids[@]} processes running; stop them with: kill ${pids[*]}" >&2
  exit 1
fi

ports=("the proxy" 127.0.0.1 "$PROXY_PORT" "")
for i in "${!SERVER_PORTS[@]}"; do
  ports+=("server $((i + 1))" 127.0.0.1 "${SERVER_PORTS[$i]}" ""
    "server $((i + 1))'s operations endpoint" 127.0.0.1 "${METRICS_PORTS[$i]}" "")
done
ports_free "${ports[@]}"

instance_describe "scripts/ha.sh (pid $$) serves ws://127.0.0.1:$PROXY_PORT (HAProxy over ports ${SERVER_PORTS[*]}; Galera behind 127.0.0.1:$GALERA_BASE, Redis Sentinels on 127.0.0.1:$((SENTINELS_BASE + 10))-$((SENTINELS_BASE + 12))); stop it with Ctrl-C in its terminal or: kill $$"

galera_started=0
sentinels_started=0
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
  # Gracefully, while the database is still there: each closes its
  # connections and sets its users offline.
  signal_servers
  for pid in "${server_pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null; do wait "$pid" 2>/dev/null || true; done
  done
  for pid in $(jobs -p); do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $(jobs -p); do wait "$pid" 2>/dev/null || true; done
  rm -f "$dir"/server-*.pid "$dir/haproxy.pid"
  trap '' INT TERM HUP
  ((sentinels_started)) && { scripts/sentinels.sh stop "$sentinels_dir" || true; }
  ((galera_started)) && { scripts/galera.sh stop "$galera_dir" || true; }
  instance_release
  exit "$rc"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

scripts/setup.sh --ha
scripts/build.sh release

# Nothing of an earlier run runs (checked above): its data goes.
rm -rf "$galera_dir" "$sentinels_dir"
mkdir -p "$dir"
galera_started=1
rc=0
scripts/galera.sh start "$galera_dir" "$GALERA_BASE" 8>&- || rc=$?
((rc != 3)) || galera_started=0
((rc == 0)) || exit "$rc"
sentinels_started=1
scripts/sentinels.sh start "$sentinels_dir" "$SENTINELS_BASE" 8>&- || rc=$?
((rc != 3)) || sentinels_started=0
((rc == 0)) || exit "$rc"

# shellcheck source=/dev/null
source "$galera_dir/galera.env"
# shellcheck source=/dev/null
source "$sentinels_dir/sentinels.env"
writer_sql() { # through HAProxy, to whichever node is the writer
  MYSQL_PWD=$GALERA_ADMIN_PASSWORD mariadb --no-defaults --protocol=tcp -h127.0.0.1 \
    -P"$GALERA_PROXY_PORT" -u"$GALERA_ADMIN_USER" "$@"
}

password=$(openssl rand -hex 16)
echo "ha: creating database 'wrenspeak' with the schema, the migrations and demo users"
{
  echo "CREATE DATABASE wrenspeak CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
  echo "USE wrenspeak;"
  cat db/schema.sql
  echo "INSERT INTO users (id, username) VALUES (1, 'alice'), (2, 'bob'), (3, 'carol');"
} | writer_sql
shopt -s nullglob
for migration in db/migrations/*.sql; do
  writer_sql wrenspeak <"$migration"
done
shopt -u nullglob
# The application's account with the README's grants, and no more.
{
  for host in 127.0.0.1 localhost; do
    echo "CREATE USER 'wrenspeak'@'$host' IDENTIFIED BY '$password';"
    grep "^GRANT .* TO 'wrenspeak'@'%';\$" README.md | sed "s/'wrenspeak'@'%'/'wrenspeak'@'$host'/"
  done
} | writer_sql
database_url=mysql://wrenspeak:$password@127.0.0.1:$GALERA_PROXY_PORT/wrenspeak

redis_env=(REDIS_SENTINELS="$REDIS_SENTINELS" REDIS_MASTER_NAME="$REDIS_MASTER_NAME")

for i in "${!SERVER_PORTS[@]}"; do
  port=${SERVER_PORTS[$i]}
  log=$dir/server-$port.log
  : >"$log"
  # .env supplies the secret; these win over it. Each in a session of its
  # own, so that the terminal's Ctrl-C reaches only this script, which then
  # signals each server once.
  (
    cd "$env_dir"
    export "${redis_env[@]}"
    WS_PORT=$port METRICS_ADDR=127.0.0.1:${METRICS_PORTS[$i]} DATABASE_URL=$database_url \
      WRENSPEAK_LOG=${WRENSPEAK_LOG:-info} exec setsid "$bin/wrenspeak-server"
  ) 2>"$log" 8>&- &
  server_pids+=($!)
  echo "$!" >"$dir/server-$port.pid"
done
for i in "${!SERVER_PORTS[@]}"; do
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
  for i in "${!SERVER_PORTS[@]}"; do
    printf '  server s%d 127.0.0.1:%d check port %d inter 2s\n' "$((i + 1))" "${SERVER_PORTS[$i]}" "${METRICS_PORTS[$i]}"
  done
} >"$dir/haproxy.cfg"
setsid /usr/sbin/haproxy -db -f "$dir/haproxy.cfg" >"$dir/haproxy.log" 2>&1 8>&- &
proxy_pid=$!
echo "$proxy_pid" >"$dir/haproxy.pid"
sleep 0.3
kill -0 "$proxy_pid" 2>/dev/null || { cat "$dir/haproxy.log" >&2; die "haproxy did not start"; }

shown_dir=$dir
[[ "$dir" == "$root"/* ]] && shown_dir=${dir#"$root"/}
ports_list=$(printf ':%s, ' "${SERVER_PORTS[@]:1}")
cat <<TEXT

Wrenspeak, replicated: ws://127.0.0.1:$PROXY_PORT (HAProxy, round robin) over
ws://127.0.0.1:${SERVER_PORTS[0]}${ports_list:+, ${ports_list%, }} (server PIDs ${server_pids[*]}).
Database: Galera nodes n1, n2, n3 on 127.0.0.1:$GALERA_NODE1_PORT, :$GALERA_NODE2_PORT, :$GALERA_NODE3_PORT,
  the servers' DATABASE_URL through HAProxy on 127.0.0.1:$GALERA_PROXY_PORT (writer n1 first; a node that fails hands over to the next, which keeps it);
  admin: $GALERA_ADMIN_URL
Redis: master 127.0.0.1:$SENTINELS_BASE, replicas :$((SENTINELS_BASE + 1)) and :$((SENTINELS_BASE + 2)),
  Sentinels $REDIS_SENTINELS (master name $REDIS_MASTER_NAME)
Logs: $shown_dir/server-*.log, $shown_dir/galera/n*/error.log, $shown_dir/sentinels/*/*.log

Make tokens (alice is 1, bob 2, carol 3) and connect two clients to the proxy:
  build/release/wrenspeak-token 1 3600
  /usr/bin/python3 -m websockets ws://127.0.0.1:$PROXY_PORT
Then break something and watch the clients go on:
  scripts/galera.sh kill $shown_dir/galera 1        # the database writer; HAProxy moves to n2
  scripts/galera.sh restart $shown_dir/galera 1     # it catches up and joins; n2 stays the writer
  scripts/sentinels.sh kill-master $shown_dir/sentinels   # the Sentinels promote a replica
  kill -9 <server PID>                                 # the other processes take over its users
  scripts/galera.sh status $shown_dir/galera; scripts/sentinels.sh status $shown_dir/sentinels

Ctrl-C stops the proxy, the servers, the Sentinels and Redis, and the Galera cluster.
TEXT

wait "$proxy_pid" || true
die "haproxy exited (see $dir/haproxy.log)"
