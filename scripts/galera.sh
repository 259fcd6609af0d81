#!/usr/bin/env bash
# Runs a replicated MariaDB on this machine, all of it in one directory: a
# three-node Galera cluster on 127.0.0.1 and HAProxy in front of it that
# sends every client to one node, the writer, as long as that node is
# healthy, and to the next healthy one when it is not. Used by scripts/ha.sh
# and by the failover tests, which kill, pause and restart single nodes.
#
# Usage:
#   scripts/galera.sh start DIR [BASEPORT]
#                               start the three nodes (the first founds the
#                               cluster, the others join it by a full state
#                               transfer), wait until all three are Synced,
#                               create the admin account, start the agents and
#                               HAProxy, and write DIR/galera.env; DIR must not
#                               hold a cluster yet (exit status 3 when one runs)
#   scripts/galera.sh stop DIR  stop everything that start launched in DIR
#   scripts/galera.sh kill DIR N
#                               SIGKILL node N (1, 2 or 3) and its helpers
#   scripts/galera.sh pause DIR N
#   scripts/galera.sh resume DIR N
#                               SIGSTOP and SIGCONT node N: it keeps its
#                               connections and answers nothing meanwhile
#   scripts/galera.sh restart DIR N
#                               stop node N if it runs, start it again and wait
#                               until it has caught up (by IST, or a full SST)
#                               and is Synced; a node started while no other
#                               runs founds the cluster anew from its own data
#   scripts/galera.sh wait-synced DIR N [SECONDS]
#                               wait until node N is Synced in one cluster
#                               with every other node that runs and is not
#                               paused, as all of them see it (default 120 s)
#   scripts/galera.sh status DIR
#                               each node's state and HAProxy's writer; exit
#                               0 when all three nodes are Synced
#   scripts/galera.sh sql DIR N [ARGS..]
#                               the mariadb client as root over node N's
#                               socket; SQL comes from stdin (or -e)
#   scripts/galera.sh agent SOCKET
#                               print "up" when the node on SOCKET is Synced,
#                               ready and in the primary component, else
#                               "down" (what HAProxy's agent check reads)
#
# Ports, from BASEPORT (default 4500): HAProxy on BASEPORT; node N on
# BASEPORT+10*N: SQL +0, group communication +1, IST +2, SST +3, agent +4.
# DIR/galera.env holds GALERA_PROXY_PORT, GALERA_NODE{1,2,3}_PORT and
# _SOCKET, GALERA_ADMIN_USER, GALERA_ADMIN_PASSWORD and GALERA_ADMIN_URL
# (mysql://...@127.0.0.1:PROXY/, an account that may create databases and
# users, like the test database's admin). DB_TIME_ZONE (e.g. +05:00) becomes
# every node's default time zone.
#
# Every process it starts runs in a session (and process group) of its own,
# its PID kept in DIR; stop signals those PIDs, then whatever is left in
# their groups (the state-transfer helpers). As root, the nodes run as the
# mysql user: the rsync state transfer refuses to run as root.
set -euo pipefail

prog=galera
# shellcheck source=scripts/process.sh
source "$(dirname "${BASH_SOURCE[0]}")/process.sh"

readonly START_TIMEOUT=60
readonly JOIN_TIMEOUT=120
readonly STOP_TIMEOUT=30
readonly NODES=(1 2 3)
readonly ADMIN_USER=wrenspeak_admin

self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
root=$(cd "$(dirname "$self")/.." && pwd)

# mariadbd and haproxy live in /usr/sbin, which is not on every PATH.
find_tool() {
  local t
  t=$(command -v "$1" 2>/dev/null) && { echo "$t"; return; }
  for t in "/usr/sbin/$1" "/usr/bin/$1"; do
    [[ -x "$t" ]] && { echo "$t"; return; }
  done
  die "$1 not found; run scripts/setup.sh --ha"
}

# The configuration files name paths unquoted, and a socket path is limited
# to 107 bytes.
abs_dir() {
  [[ -n "${1:-}" ]] || usage
  mkdir -p "$1"
  local dir
  dir=$(cd "$1" && pwd)
  [[ "$dir" =~ ^[A-Za-z0-9._/-]+$ ]] || die "DIR may hold only letters, digits and . _ / -: $dir"
  ((${#dir} <= 80)) || die "DIR is too long for the nodes' sockets (80 characters at most): $dir"
  echo "$dir"
}

node_arg() {
  [[ "${1:-}" =~ ^[123]$ ]] || die "N is 1, 2 or 3, not '${1:-}'"
  echo "$1"
}

# True while a process of group PGID runs (zombies aside: nobody may reap
# orphans here).
group_alive() {
  ps -e -o pgid=,stat= 2>/dev/null | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

# SIGTERM (and SIGCONT, for a paused one) to the process in FILE, SIGKILL
# after TIMEOUT seconds; then the same for what is left of its process group.
stop_recorded() {
  local file=$1 comm=$2 timeout=$3 pid="" deadline
  [[ -f "$file" ]] || return 0
  pid=$(tr -d ' \n' <"$file" 2>/dev/null) || true
  [[ "$pid" =~ ^[0-9]+$ ]] || { rm -f "$file"; return 0; }
  if recorded_pid "$file" "$comm" >/dev/null; then
    kill -CONT -- "-$pid" 2>/dev/null || kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    deadline=$((SECONDS + timeout))
    while pid_alive "$pid" && ((SECONDS < deadline)); do sleep 0.1; done
    if pid_alive "$pid"; then
      echo "galera: $comm (pid $pid) still runs after ${timeout}s, sending SIGKILL" >&2
      kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  # The group was made by setsid for this process alone.
  if group_alive "$pid"; then
    kill -CONT -- "-$pid" 2>/dev/null || true
    kill -TERM -- "-$pid" 2>/dev/null || true
    deadline=$((SECONDS + 5))
    while group_alive "$pid" && ((SECONDS < deadline)); do sleep 0.1; done
    group_alive "$pid" && { kill -KILL -- "-$pid" 2>/dev/null || true; }
  fi
  rm -f "$file"
}

# Starts a command in a session of its own, its output appended to LOG, and
# records its PID (which is then also its process group) in FILE.
launch() {
  local file=$1 log=$2 pid
  shift 2
  setsid "$@" </dev/null >>"$log" 2>&1 &
  pid=$!
  echo "$pid" >"$file"
  # setsid makes the new group right after the fork; the group kill in
  # stop_recorded relies on it.
  local deadline=$((SECONDS + 5))
  while pid_alive "$pid" && [[ "$(awk '{print $5}' "/proc/$pid/stat" 2>/dev/null)" != "$pid" ]]; do
    ((SECONDS < deadline)) || break
    sleep 0.01
  done
  echo "$pid"
}

option_get() {
  [[ -f "$1/options" ]] || return 0
  awk -F= -v k="$2" '$1 == k { sub(/^[^=]*=/, ""); v = $0 } END { if (v != "") print v }' "$1/options"
}

base_port() {
  local base
  base=$(option_get "$1" base_port)
  [[ -n "$base" ]] || die "$1 holds no cluster (no $1/options); start one with: $0 start $1"
  echo "$base"
}

sql_port() { echo $(($1 + 10 * $2)); }
agent_port() { echo $(($1 + 10 * $2 + 4)); }

client() { # client SOCKET [ARGS..]: root over the socket, bounded in time
  local sock=$1
  shift
  timeout "${CLIENT_TIMEOUT:-3}" "$(find_tool mariadb)" --no-defaults --protocol=socket \
    --socket="$sock" -uroot --connect-timeout=2 "$@"
}

# "STATE READY STATUS SIZE" of the node on SOCKET, e.g. "4 ON Primary 3".
wsrep_state() {
  local out
  out=$(client "$1" -N -B -e "SHOW GLOBAL STATUS WHERE Variable_name IN
    ('wsrep_local_state', 'wsrep_ready', 'wsrep_cluster_status', 'wsrep_cluster_size')" 2>/dev/null) || return 1
  awk -F'\t' '{ v[$1] = $2 } END {
    print (v["wsrep_local_state"] == "" ? "-" : v["wsrep_local_state"]),
      (v["wsrep_ready"] == "" ? "-" : v["wsrep_ready"]),
      (v["wsrep_cluster_status"] == "" ? "-" : v["wsrep_cluster_status"]),
      (v["wsrep_cluster_size"] == "" ? "-" : v["wsrep_cluster_size"]) }' <<<"$out"
}

healthy() { [[ "$1" =~ ^4\ ON\ Primary\  ]]; }

paused() { [[ "$(awk '/^State:/ {print $2}' "/proc/$1/status" 2>/dev/null)" == T ]]; }

# True when node N is Synced in one cluster with every other node of DIR
# that runs (and is not paused), as each of them sees it too: a node that
# was just resumed still reports the cluster it knew before it stopped.
settled() {
  local dir=$1 n=$2 m pid count=0 state
  local -a others=()
  for m in "${NODES[@]}"; do
    pid=$(recorded_pid "$dir/n$m/node.pid" mariadbd) || continue
    paused "$pid" && continue
    count=$((count + 1))
    ((m == n)) || others+=("$m")
  done
  for m in "$n" "${others[@]}"; do
    state=$(wsrep_state "$dir/n$m/sock") || return 1
    healthy "$state" && [[ "${state##* }" == "$count" ]] || return 1
  done
}

# Waits until node N is settled; says why not after TIMEOUT seconds.
wait_synced() {
  local dir=$1 n=$2 timeout=$3 state="" deadline pid
  deadline=$((SECONDS + timeout))
  until settled "$dir" "$n"; do
    if ! pid=$(recorded_pid "$dir/n$n/node.pid" mariadbd); then
      echo "galera: node $n exited; the end of $dir/n$n/error.log:" >&2
      tail -n 30 "$dir/n$n/error.log" >&2 2>/dev/null || true
      return 1
    fi
    if ((SECONDS >= deadline)); then
      state=$(wsrep_state "$dir/n$n/sock") || state=""
      echo "galera: node $n (pid $pid) not Synced with the other running nodes after ${timeout}s (its state, size: ${state:-no answer}); the end of $dir/n$n/error.log:" >&2
      tail -n 30 "$dir/n$n/error.log" >&2 2>/dev/null || true
      return 1
    fi
    sleep 0.2
  done
}

write_node_config() {
  local dir=$1 n=$2 base=$3 node_dir user_line="" tz tz_line="" peers="" i
  node_dir=$dir/n$n
  for i in "${NODES[@]}"; do peers+="${peers:+,}127.0.0.1:$(($(sql_port "$base" "$i") + 1))"; done
  ((EUID == 0)) && user_line="user=mysql"
  tz=$(option_get "$dir" time_zone)
  [[ -n "$tz" ]] && tz_line="default-time-zone=$tz"
  sed -e "s|@NODE_DIR@|$node_dir|g" -e "s|@SQL_PORT@|$(sql_port "$base" "$n")|g" \
    -e "s|@GCOMM_PORT@|$(($(sql_port "$base" "$n") + 1))|g" \
    -e "s|@IST_PORT@|$(($(sql_port "$base" "$n") + 2))|g" \
    -e "s|@SST_PORT@|$(($(sql_port "$base" "$n") + 3))|g" \
    -e "s|@GCOMM_PEERS@|$peers|g" -e "s|@NODE_NAME@|n$n|g" \
    -e "s|@CLUSTER_NAME@|wrenspeak-$base|g" \
    -e "s|@USER_LINE@|$user_line|g" -e "s|@TIME_ZONE_LINE@|$tz_line|g" \
    "$root/deploy/ha/galera-node.cnf.in" >"$node_dir/node.cnf"
}

# As root the node runs as mysql, which must own what it writes.
own_node_dir() {
  ((EUID == 0)) || return 0
  chown -R mysql:mysql "$1"
  runuser -u mysql -- test -w "$1" ||
    die "the mysql user cannot write $1: every folder above it must be open to it (chmod o+x)"
}

start_node() { # start_node DIR N [--wsrep-new-cluster]
  local dir=$1 n=$2 pid
  shift 2
  rm -f "$dir/n$n/mysqld.pid"
  pid=$(launch "$dir/n$n/node.pid" "$dir/n$n/console.log" \
    "$(find_tool mariadbd)" --defaults-file="$dir/n$n/node.cnf" "$@")
  local how=""
  [[ " $* " == *" --wsrep-new-cluster "* ]] && how=", founding the cluster"
  [[ " $* " == *" --wsrep-sst-donor="* ]] && how=", its state from ${*##*--wsrep-sst-donor=}"
  echo "galera: node $n starting (pid $pid) on 127.0.0.1:$(sql_port "$(base_port "$dir")" "$n")$how"
}

start_agent() {
  local dir=$1 n=$2 port
  port=$(agent_port "$(base_port "$dir")" "$n")
  # A wrapper, since socat splits its EXEC command at spaces.
  printf '#!/bin/sh\nexec /usr/bin/env bash %q agent %q\n' "$self" "$dir/n$n/sock" >"$dir/n$n/agent"
  chmod 755 "$dir/n$n/agent"
  local pid
  pid=$(launch "$dir/n$n/agent.pid" "$dir/n$n/agent.log" \
    "$(find_tool socat)" "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "EXEC:$dir/n$n/agent")
  local deadline=$((SECONDS + 5))
  until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    # Alive, not "runs socat": right after setsid it may not have become
    # socat yet.
    pid_alive "$pid" || { cat "$dir/n$n/agent.log" >&2; die "the agent of node $n did not start"; }
    ((SECONDS < deadline)) || die "the agent of node $n does not listen on $port"
    sleep 0.05
  done
}

# The node HAProxy's writer port reaches now, asked through it.
proxied_node() {
  local dir=$1 password
  password=$(option_get "$dir" admin_password)
  MYSQL_PWD=$password timeout 3 "$(find_tool mariadb)" --no-defaults --protocol=tcp -h127.0.0.1 \
    -P"$(base_port "$dir")" -u"$ADMIN_USER" --connect-timeout=2 -N -B -e 'SELECT @@wsrep_node_name' 2>/dev/null
}

start_proxy() {
  local dir=$1 base i deadline
  base=$(base_port "$dir")
  local subst=(-e "s|@PROXY_PORT@|$base|g" -e "s|@STATS_SOCKET@|$dir/haproxy.sock|g")
  for i in "${NODES[@]}"; do
    subst+=(-e "s|@N${i}_PORT@|$(sql_port "$base" "$i")|g" -e "s|@N${i}_AGENT_PORT@|$(agent_port "$base" "$i")|g")
  done
  sed "${subst[@]}" "$root/deploy/ha/haproxy-galera.cfg.in" >"$dir/haproxy.cfg"
  local pid
  pid=$(launch "$dir/haproxy.pid" "$dir/haproxy.log" "$(find_tool haproxy)" -db -f "$dir/haproxy.cfg")
  deadline=$((SECONDS + 10))
  until [[ "$(proxied_node "$dir")" == n1 ]]; do
    pid_alive "$pid" || { cat "$dir/haproxy.log" >&2; die "haproxy exited"; }
    ((SECONDS < deadline)) || die "HAProxy on 127.0.0.1:$base does not reach node 1 (see $dir/haproxy.log)"
    sleep 0.1
  done
}

write_env() {
  local dir=$1 base password i
  base=$(base_port "$dir")
  password=$(option_get "$dir" admin_password)
  (
    umask 077
    {
      echo "GALERA_DIR=$dir"
      echo "GALERA_PROXY_PORT=$base"
      for i in "${NODES[@]}"; do
        echo "GALERA_NODE${i}_PORT=$(sql_port "$base" "$i")"
        echo "GALERA_NODE${i}_SOCKET=$dir/n$i/sock"
      done
      echo "GALERA_ADMIN_USER=$ADMIN_USER"
      echo "GALERA_ADMIN_PASSWORD=$password"
      echo "GALERA_ADMIN_URL=mysql://$ADMIN_USER:$password@127.0.0.1:$base/"
    } >"$dir/galera.env.tmp"
    mv -f "$dir/galera.env.tmp" "$dir/galera.env"
  )
}

stop_everything() {
  local dir=$1 n
  stop_recorded "$dir/haproxy.pid" haproxy 10
  for n in "${NODES[@]}"; do stop_recorded "$dir/n$n/agent.pid" socat 5; done
  # The last node to leave is the one that may found the cluster again.
  for n in 3 2 1; do stop_recorded "$dir/n$n/node.pid" mariadbd "$STOP_TIMEOUT"; done
}

running_pids() {
  local dir=$1 n pid out=()
  pid=$(recorded_pid "$dir/haproxy.pid" haproxy) && out+=("$pid")
  for n in "${NODES[@]}"; do
    pid=$(recorded_pid "$dir/n$n/node.pid" mariadbd) && out+=("$pid")
    pid=$(recorded_pid "$dir/n$n/agent.pid" socat) && out+=("$pid")
  done
  echo "${out[*]}"
}

start_dir=""
# shellcheck disable=SC2317  # called through the traps
abort_start() {
  local rc=$1
  trap '' INT TERM HUP PIPE
  if [[ -n "$start_dir" ]]; then
    echo "galera: start failed or interrupted, stopping what it started in $start_dir" >&2 || true
    stop_everything "$start_dir" >/dev/null 2>&1 || true
  fi
  exit "$rc"
}

cmd_start() {
  (($# == 1 || $# == 2)) || usage
  local dir base port n running password
  dir=$(abs_dir "$1")
  base=${2:-4500}
  if [[ ! "$base" =~ ^[0-9]+$ ]] || ((base < 1024 || base > 65500)); then
    die "invalid BASEPORT '$base'"
  fi
  running=$(running_pids "$dir")
  if [[ -n "$running" ]]; then
    echo "galera: a cluster already runs in $dir (pids $running); stop it with: $0 stop $dir" >&2
    exit 3
  fi
  for n in "${NODES[@]}"; do
    [[ ! -e "$dir/n$n" ]] || die "$dir already holds a cluster's data ($dir/n$n); start in a fresh DIR"
  done
  local ports=("HAProxy" 127.0.0.1 "$base" "")
  for n in "${NODES[@]}"; do
    port=$(sql_port "$base" "$n")
    ports+=("node $n" 127.0.0.1 "$port" "" "node $n's group communication" 127.0.0.1 $((port + 1)) ""
      "node $n's IST" 127.0.0.1 $((port + 2)) "" "node $n's SST" 127.0.0.1 $((port + 3)) ""
      "node $n's agent" 127.0.0.1 $((port + 4)) "")
  done
  # shellcheck source=scripts/instance.sh
  source "$root/scripts/instance.sh"
  ports_free "${ports[@]}"
  find_tool socat >/dev/null
  [[ -f /usr/lib/galera/libgalera_smm.so ]] || die "Galera is not installed; run scripts/setup.sh --ha"

  start_dir=$dir
  trap 'abort_start 130' INT
  trap 'abort_start 143' TERM
  trap 'abort_start 129' HUP
  # shellcheck disable=SC2154  # rc is the trap's own
  trap 'rc=$?; ((rc == 0)) || abort_start "$rc"' EXIT

  # The nodes' folders below must be reachable for the mysql user.
  ((EUID == 0)) && chmod 755 "$dir"
  {
    echo "base_port=$base"
    echo "time_zone=${DB_TIME_ZONE:-}"
    echo "admin_password=$(openssl rand -hex 16)"
  } >"$dir/options"
  chmod 600 "$dir/options"
  password=$(option_get "$dir" admin_password)
  for n in "${NODES[@]}"; do
    mkdir -p "$dir/n$n/tmp"
    write_node_config "$dir" "$n" "$base"
    own_node_dir "$dir/n$n"
  done
  # Only the founder needs system tables; the others receive all of its
  # data by the state transfer.
  echo "galera: initialising node 1 in $dir/n1"
  if ! "$(find_tool mariadb-install-db)" --no-defaults --user="$( ((EUID == 0)) && echo mysql || id -un)" \
      --datadir="$dir/n1/data" --tmpdir="$dir/n1/tmp" --auth-root-authentication-method=socket \
      --skip-test-db --skip-name-resolve >"$dir/n1/install.log" 2>&1; then
    cat "$dir/n1/install.log" >&2
    die "mariadb-install-db failed"
  fi
  mkdir -p "$dir/n2/data" "$dir/n3/data"
  for n in "${NODES[@]}"; do own_node_dir "$dir/n$n"; done

  start_node "$dir" 1 --wsrep-new-cluster
  wait_synced "$dir" 1 "$START_TIMEOUT" || exit 1
  client "$dir/n1/sock" <<SQL
CREATE USER '$ADMIN_USER'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER '$ADMIN_USER'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$ADMIN_USER'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$ADMIN_USER'@'localhost' WITH GRANT OPTION;
SQL
  # One joiner at a time: a donor serves one full transfer at once.
  for n in 2 3; do
    start_node "$dir" "$n"
    wait_synced "$dir" "$n" "$JOIN_TIMEOUT" || exit 1
  done
  for n in "${NODES[@]}"; do wait_synced "$dir" "$n" "$START_TIMEOUT" || exit 1; done
  for n in "${NODES[@]}"; do start_agent "$dir" "$n"; done
  start_proxy "$dir"
  write_env "$dir"
  start_dir=""
  trap - INT TERM HUP EXIT
  echo "galera: ready: nodes n1, n2, n3 Synced on 127.0.0.1:$(sql_port "$base" 1), :$(sql_port "$base" 2), :$(sql_port "$base" 3)"
  echo "galera: HAProxy on 127.0.0.1:$base (writer n1 first; a failed writer hands over to the next, which keeps it)"
  echo "galera: admin URL mysql://$ADMIN_USER:$password@127.0.0.1:$base/ (also in $dir/galera.env)"
}

cmd_stop() {
  (($# == 1)) || usage
  local dir
  dir=$(abs_dir "$1")
  stop_everything "$dir"
  echo "galera: stopped everything in $dir."
}

cmd_kill() {
  (($# == 2)) || usage
  local dir n pid port
  dir=$(abs_dir "$1")
  n=$(node_arg "$2")
  pid=$(recorded_pid "$dir/n$n/node.pid" mariadbd) || die "node $n does not run in $dir"
  kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid"
  while pid_alive "$pid"; do sleep 0.02; done
  # The main thread may be a zombie while the others still tear down, the
  # listening socket still open: gone means nothing accepts on its port.
  port=$(sql_port "$(base_port "$dir")" "$n")
  local deadline=$((SECONDS + 10))
  while [[ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]] && ((SECONDS < deadline)); do sleep 0.02; done
  echo "galera: node $n killed (pid $pid)."
}

cmd_signal() { # cmd_signal STOP|CONT DIR N
  (($# == 3)) || usage
  local signal=$1 dir n pid
  dir=$(abs_dir "$2")
  n=$(node_arg "$3")
  pid=$(recorded_pid "$dir/n$n/node.pid" mariadbd) || die "node $n does not run in $dir"
  kill "-$signal" -- "-$pid" 2>/dev/null || kill "-$signal" "$pid"
  if [[ "$signal" == STOP ]]; then
    echo "galera: node $n paused (pid $pid)."
  else
    echo "galera: node $n resumed (pid $pid)."
  fi
}

cmd_restart() {
  (($# == 2)) || usage
  local dir n other founder=()
  dir=$(abs_dir "$1")
  n=$(node_arg "$2")
  base_port "$dir" >/dev/null
  stop_recorded "$dir/n$n/node.pid" mariadbd "$STOP_TIMEOUT"
  founder=(--wsrep-new-cluster)
  for other in "${NODES[@]}"; do
    ((other != n)) && recorded_pid "$dir/n$other/node.pid" mariadbd >/dev/null && founder=()
  done
  if ((${#founder[@]})); then
    # Nobody to join: this node's data becomes the cluster's.
    sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$dir/n$n/data/grastate.dat" 2>/dev/null || true
  fi
  own_node_dir "$dir/n$n"
  local donor=() writer
  if ((${#founder[@]} == 0)); then
    # The state transfer desyncs its donor (a full one with rsync also
    # blocks its writes), and HAProxy takes a node that is not Synced out:
    # the donor is another node than the writer, if there is one.
    writer=$(proxied_node "$dir" || true)
    for other in "${NODES[@]}"; do
      if ((other != n)) && [[ "n$other" != "$writer" ]] && recorded_pid "$dir/n$other/node.pid" mariadbd >/dev/null; then
        donor=(--wsrep-sst-donor="n$other,")
        break
      fi
    done
  fi
  start_node "$dir" "$n" "${founder[@]}" "${donor[@]}"
  wait_synced "$dir" "$n" "$JOIN_TIMEOUT" || exit 1
  echo "galera: node $n Synced again."
}

cmd_wait_synced() {
  (($# == 2 || $# == 3)) || usage
  local dir n
  dir=$(abs_dir "$1")
  n=$(node_arg "$2")
  wait_synced "$dir" "$n" "${3:-$JOIN_TIMEOUT}" || exit 1
}

cmd_status() {
  (($# == 1)) || usage
  local dir base n pid state comment all=0 writer="" s ready status size
  dir=$(abs_dir "$1")
  base=$(base_port "$dir")
  for n in "${NODES[@]}"; do
    if ! pid=$(recorded_pid "$dir/n$n/node.pid" mariadbd); then
      echo "n$n 127.0.0.1:$(sql_port "$base" "$n"): not running"
      all=1
      continue
    fi
    if paused "$pid"; then
      echo "n$n 127.0.0.1:$(sql_port "$base" "$n"): paused (pid $pid)"
      all=1
      continue
    fi
    state=$(wsrep_state "$dir/n$n/sock") || state="- - - -"
    read -r s ready status size <<<"$state"
    case "$s" in 1) comment=Joining ;; 2) comment=Donor/Desynced ;; 3) comment=Joined ;; 4) comment=Synced ;; *) comment="no answer" ;; esac
    echo "n$n 127.0.0.1:$(sql_port "$base" "$n"): $comment (pid $pid, ready $ready, $status, cluster of $size)"
    healthy "$state" || all=1
  done
  if pid=$(recorded_pid "$dir/haproxy.pid" haproxy); then
    # The writer: n1 while it is up, else the first backup that is.
    writer=$(echo "show stat" | socat -t 2 - "UNIX-CONNECT:$dir/haproxy.sock" 2>/dev/null |
      awk -F, '$1 == "galera-writer" && $2 ~ /^n[123]$/ && $18 ~ /^UP/ { print $2; exit }') || true
    echo "HAProxy 127.0.0.1:$base: pid $pid, writer ${writer:-none}"
  else
    echo "HAProxy 127.0.0.1:$base: not running"
    all=1
  fi
  return "$all"
}

cmd_sql() {
  (($# >= 2)) || usage
  local dir n
  dir=$(abs_dir "$1")
  n=$(node_arg "$2")
  shift 2
  exec "$(find_tool mariadb)" --no-defaults --protocol=socket --socket="$dir/n$n/sock" -uroot "$@"
}

# Run by socat for each connection of HAProxy's agent check; a node that
# hangs (paused, say) must read as down, not as no answer, which HAProxy
# would ignore.
cmd_agent() {
  (($# == 1)) || usage
  local state
  # Within HAProxy's "timeout check".
  state=$(CLIENT_TIMEOUT=1 wsrep_state "$1" 2>/dev/null) || state=""
  if healthy "$state"; then echo up; else echo down; fi
}

(($# >= 1)) || usage
command=$1
shift
case "$command" in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  kill) cmd_kill "$@" ;;
  pause) cmd_signal STOP "$@" ;;
  resume) cmd_signal CONT "$@" ;;
  restart) cmd_restart "$@" ;;
  wait-synced) cmd_wait_synced "$@" ;;
  status) cmd_status "$@" ;;
  sql) cmd_sql "$@" ;;
  agent) cmd_agent "$@" ;;
  -h|--help|help) usage ;;
  *) echo "galera: unknown command '$command'" >&2; usage ;;
esac
