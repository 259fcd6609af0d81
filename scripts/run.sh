#!/usr/bin/env bash
# Try Wrenspeak out locally: installs what is missing, builds the release
# flavour, starts a persistent MariaDB in .local/mariadb (created with the
# schema and three demo users on first use; db/migrations/*.sql are applied
# after the schema on every run), writes .env when there is none, and runs
# the server in the foreground. It also serves the browser client (web/) on
# http://127.0.0.1:9080/ and prints a link for alice and one for bob. The
# database and the web server stop with the server, also when the output
# went into a pipe that is closed by then (run.sh | tee run.log, where
# Ctrl-C ends tee first).
#
# One instance per checkout: while one runs, a second run prints one line
# saying so, with how to reach and how to stop the first, and exits with
# status 1 before it builds or starts anything. It does the same when an
# earlier run left its server, web server or database running, and names any
# port that another program holds. It stops only what it started itself.
#
# Usage: scripts/run.sh
# Environment:
#   WRENSPEAK_DB_PORT    port of the local MariaDB (default 3406)
#   WRENSPEAK_WEB_PORT   port of the browser client's web server (default 9080)
#   WRENSPEAK_PORT       port of the server (default: WS_PORT of .env, or 9001)
#   WRENSPEAK_LOG        server log filter (default info)
#   WRENSPEAK_LOCAL_DIR  the local data folder: database, logs, lock and pid
#                        files (default .local)
#   WRENSPEAK_ENV_DIR    the folder of the .env that is written and read; the
#                        server runs there (default: the checkout)
#   WRENSPEAK_BUILD      NAME: use the binaries of an existing build/NAME (e.g.
#                        test) as they are, instead of building build/release
set -euo pipefail

prog=run
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
local_dir=${WRENSPEAK_LOCAL_DIR:-$root/.local}
env_dir=${WRENSPEAK_ENV_DIR:-$root}
# Relative ones are taken from where the command was given.
[[ "$local_dir" == /* ]] || local_dir=$PWD/$local_dir
[[ "$env_dir" == /* ]] || env_dir=$PWD/$env_dir
cd "$root"

# shellcheck source=scripts/instance.sh
source "$root/scripts/instance.sh"
# First of all, so that a second run says nothing but who runs already.
instance_claim "$local_dir"

db=$root/scripts/db.sh
db_dir=$local_dir/mariadb
password_file=$db_dir/app-password
env_file=$env_dir/.env
build_name=${WRENSPEAK_BUILD:-release}
[[ "$build_name" =~ ^[A-Za-z0-9._-]+$ ]] || { echo "run: WRENSPEAK_BUILD must be a build name, like test" >&2; exit 2; }
bin=$root/build/$build_name

# How a path is shown: relative to the checkout when inside it.
shown() { [[ "$1" == "$root"/* ]] && echo "${1#"$root"/}" || echo "$1"; }

env_value() { # the last value of KEY in .env, without quotes
  [[ -f "$env_file" ]] || return 0
  sed -n "s/^[[:space:]]*\(export[[:space:]]\{1,\}\)\{0,1\}$1[[:space:]]*=[[:space:]]*//p" "$env_file" |
    tail -n 1 | sed -e 's/^"\(.*\)"$/\1/' -e "s/^'\(.*\)'\$/\1/"
}

# An existing .env that points at the local database decides its port (unless
# WRENSPEAK_DB_PORT is set) and the app user's password: the database may have
# been recreated under it. Otherwise the password remembered next to the data
# is used, or a new random one.
env_url=$(env_value DATABASE_URL)
local_url_re='^mysql://wrenspeak:([A-Za-z0-9]+)@(127\.0\.0\.1|localhost):([0-9]+)/wrenspeak$'
password=""
if [[ "$env_url" =~ $local_url_re ]]; then
  password=${BASH_REMATCH[1]}
  db_port=${WRENSPEAK_DB_PORT:-${BASH_REMATCH[3]}}
  if [[ "${BASH_REMATCH[3]}" != "$db_port" ]]; then
    echo "run: warning: .env's DATABASE_URL uses port ${BASH_REMATCH[3]}, but the local database runs on $db_port" >&2
  fi
else
  db_port=${WRENSPEAK_DB_PORT:-3406}
  if [[ -n "$env_url" ]]; then
    echo "run: note: .env's DATABASE_URL does not point at the local database; leaving it as it is" >&2
  fi
fi
[[ "$db_port" =~ ^[0-9]+$ ]] || { echo "run: WRENSPEAK_DB_PORT must be a number" >&2; exit 2; }
web_port=${WRENSPEAK_WEB_PORT:-9080}
[[ "$web_port" =~ ^[0-9]+$ ]] || { echo "run: WRENSPEAK_WEB_PORT must be a number" >&2; exit 2; }
ws_host=$(env_value WS_HOST)
ws_host=${ws_host:-127.0.0.1}
ws_port=${WRENSPEAK_PORT:-$(env_value WS_PORT)}
ws_port=${ws_port:-9001}
[[ "$ws_port" =~ ^[0-9]+$ ]] || { echo "run: WRENSPEAK_PORT must be a number" >&2; exit 2; }
ws_url="ws://$ws_host:$ws_port"
web_url="http://127.0.0.1:$web_port/"

# What an earlier run that did not get to clean up (killed with SIGKILL, say)
# left running; this run would otherwise start beside it or over its data.
server_pid_file=$local_dir/server.pid
web_pid_file=$local_dir/web.pid
left=() pids=()
if pid=$(live_pid "$server_pid_file" 'wrenspeak-server'); then left+=("server (pid $pid)"); pids+=("$pid"); fi
if pid=$(live_pid "$web_pid_file" 'http\.server'); then left+=("web server (pid $pid)"); pids+=("$pid"); fi
if pid=$(live_pid "$db_dir/mysqld.pid" '(mariadbd|mysqld) '); then left+=("database (pid $pid)"); pids+=("$pid"); fi
if ((${#left[@]})); then
  list=$(printf '%s, ' "${left[@]}")
  echo "run: Wrenspeak already runs from this checkout without its scripts/run.sh: an earlier run left its ${list%, } running; stop them with: kill ${pids[*]}" >&2
  exit 1
fi

ports_free "the server" "$ws_host" "$ws_port" WRENSPEAK_PORT \
  "the browser client" 127.0.0.1 "$web_port" WRENSPEAK_WEB_PORT \
  "the database" 127.0.0.1 "$db_port" WRENSPEAK_DB_PORT

instance_describe "scripts/run.sh (pid $$) serves $ws_url and the browser client on $web_url (database 127.0.0.1:$db_port, data in $(shown "$db_dir")); stop it with Ctrl-C in its terminal or: kill $$"

db_started=0
web_pid=""
server_pid=""
stop_status=""
# Copies its input out until a write fails (the reader is gone: a tee that
# the terminal's Ctrl-C ended first, say), then reads on and drops the rest,
# so that whoever writes into it never fails; it ends when they are done.
# shellcheck disable=SC2317  # called from stop_all
relay() {
  trap '' INT TERM HUP PIPE
  cat 2>/dev/null || cat >/dev/null
}
# shellcheck disable=SC2317  # called through the trap
stop_all() {
  local rc=$? pid out_relay err_relay
  trap - EXIT
  # Every step below has its own deadline; a further signal must not leave
  # half of what this run started behind, and neither must a write that
  # fails (SIGPIPE, or set -e on the error): the clean-up and what it runs
  # write into relays instead of the output that may be closed.
  trap '' INT TERM HUP PIPE
  set +e
  exec 1> >(relay 8>&-)
  out_relay=$!
  exec 2> >(relay >&2 8>&-)
  err_relay=$!
  # The server and the web server; the first only when something failed
  # while it ran: it stopped by itself otherwise.
  for pid in $(jobs -p); do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $(jobs -p); do wait "$pid" 2>/dev/null || true; done
  rm -f "$server_pid_file" "$web_pid_file"
  if ((db_started)); then
    echo
    "$db" stop "$db_dir"
  fi
  instance_release
  # Its last words out before the prompt comes back.
  exec 1>&- 2>&-
  wait "$out_relay" "$err_relay"
  exit "$rc"
}
# shellcheck disable=SC2317  # called through the traps
on_signal() { # on_signal <signal for the server> <exit status>
  stop_status=$2
  # The server shuts down gracefully on the first signal and at once on a
  # second; it gets each signal once, from here only (it runs in a session
  # of its own, out of reach of the terminal's Ctrl-C).
  if [[ -n "$server_pid" ]]; then
    kill -s "$1" "$server_pid" 2>/dev/null || true
    # Explicitly: a bare return in a trap would return the interrupted
    # wait's status, and set -e would end the script on it.
    return 0
  fi
  exit "$2"
}
trap stop_all EXIT
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal TERM 129' HUP

scripts/setup.sh
if [[ -n "${WRENSPEAK_BUILD:-}" ]]; then
  if [[ ! -x "$bin/wrenspeak-server" || ! -x "$bin/wrenspeak-token" ]]; then
    echo "run: $(shown "$bin") has no wrenspeak-server and wrenspeak-token; build them with scripts/build.sh $build_name" >&2
    exit 1
  fi
else
  scripts/build.sh release
fi

# Nothing of the database runs (checked above), so whatever a start leaves,
# even an interrupted one, is this run's to stop; --exclusive refuses a server
# that another hand started meanwhile.
mkdir -p "$db_dir"
"$db" init "$db_dir"
db_started=1
db_rc=0
"$db" start --exclusive "$db_dir" "$db_port" 8>&- || db_rc=$?
if ((db_rc == 3)); then db_started=0; fi
((db_rc == 0)) || exit "$db_rc"

if [[ -z "$password" && -s "$password_file" ]]; then
  password=$(tr -d ' \n' <"$password_file")
fi
if [[ ! "$password" =~ ^[A-Za-z0-9]+$ ]]; then
  password=$(openssl rand -hex 16)
fi
(umask 077 && printf '%s\n' "$password" >"$password_file")

# Everything below is idempotent, so it runs every time: a partly set up or
# recreated database is completed, and the app password always matches.
existing=$("$db" sql "$db_dir" -N -B -e "SHOW DATABASES LIKE 'wrenspeak'")
if [[ "$existing" != wrenspeak ]]; then
  echo "run: creating database 'wrenspeak' with the schema and demo users"
fi
{
  echo "CREATE DATABASE IF NOT EXISTS wrenspeak CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
  echo "USE wrenspeak;"
  cat db/schema.sql
  cat <<SQL
INSERT IGNORE INTO users (id, username) VALUES (1, 'alice'), (2, 'bob'), (3, 'carol');
CREATE USER IF NOT EXISTS 'wrenspeak'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS 'wrenspeak'@'localhost' IDENTIFIED BY '$password';
ALTER USER 'wrenspeak'@'127.0.0.1' IDENTIFIED BY '$password';
ALTER USER 'wrenspeak'@'localhost' IDENTIFIED BY '$password';
SQL
} | "$db" sql "$db_dir"

# Migrations after the schema, in name order, on every run like the schema
# (so each must be safe to run again); the folder may not exist.
shopt -s nullglob
for migration in db/migrations/*.sql; do
  "$db" sql "$db_dir" wrenspeak <"$migration"
done
shopt -u nullglob

# The grants the README gives operators, read from it, and no more (an
# earlier run may have given all privileges: they go first).
{
  echo "REVOKE ALL PRIVILEGES, GRANT OPTION FROM 'wrenspeak'@'127.0.0.1', 'wrenspeak'@'localhost';"
  grep "^GRANT .* TO 'wrenspeak'@'%';\$" README.md | sed "s/'wrenspeak'@'%'/'wrenspeak'@'127.0.0.1', 'wrenspeak'@'localhost'/"
} | "$db" sql "$db_dir"

if [[ ! -e "$env_file" ]]; then
  echo "run: writing $(shown "$env_file") with a new random JWT_SECRET"
  mkdir -p "$env_dir"
  (
    umask 077
    cat >"$env_file" <<ENV
WS_HOST=127.0.0.1
WS_PORT=$ws_port
DATABASE_URL=mysql://wrenspeak:$password@127.0.0.1:$db_port/wrenspeak
JWT_SECRET=$(openssl rand -hex 32)
ENV
  )
fi

# The token tool reads JWT_SECRET from the nearest .env, as the server does.
token() { (cd "$env_dir" && "$bin/wrenspeak-token" "$@"); }
if [[ "$env_dir" == "$root" ]]; then
  token_command=$(shown "$bin")/wrenspeak-token
else
  token_command=$bin/wrenspeak-token
fi

# The browser client: static files, served by Debian's python3 on loopback.
web_log=$local_dir/web.log
/usr/bin/python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$root/web" \
  >"$web_log" 2>&1 8>&- &
web_pid=$!
echo "$web_pid" >"$web_pid_file"
deadline=$((SECONDS + 5))
until (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null; do
  if ! kill -0 "$web_pid" 2>/dev/null || ((SECONDS >= deadline)); then
    echo "run: warning: could not serve web/ on port $web_port (see $(shown "$web_log")); set WRENSPEAK_WEB_PORT" >&2
    kill "$web_pid" 2>/dev/null || true
    wait "$web_pid" 2>/dev/null || true
    rm -f "$web_pid_file"
    web_pid=""
    break
  fi
  sleep 0.05
done

cat <<EOF

Wrenspeak is starting on $ws_url (database 127.0.0.1:$db_port, data in $(shown "$db_dir")).
Demo users: 1 alice, 2 bob, 3 carol.

Make a token for a demo user (here alice, valid for an hour), from $env_dir:
  $token_command 1 3600
EOF
if /usr/bin/python3 -c 'import websockets' >/dev/null 2>&1; then
  cat <<EOF
Connect from another terminal:
  /usr/bin/python3 -m websockets $ws_url
EOF
else
  cat <<EOF
Connect from another terminal with any WebSocket client, e.g.
  apt-get install python3-websockets && /usr/bin/python3 -m websockets $ws_url
EOF
fi
cat <<EOF
and send:
  {"type":"auth","token":"<token>"}
  {"type":"message","to":2,"encrypted_body":"aGVsbG8=","nonce":"bm9uY2U="}

EOF
if [[ -n "$web_pid" ]]; then
  # A wildcard listen address is reached through loopback.
  link_ws=${ws_url/\/\/0.0.0.0:/\/\/127.0.0.1:}
  link_ws=${link_ws/\/\/\[::\]:/\/\/127.0.0.1:}
  alice_token=$(token 1 86400)
  bob_token=$(token 2 86400)
  cat <<EOF
Or use the browser client ($web_url), which encrypts end to end. Open these
two links, one per tab or browser; each signs in with a token valid for a day:
  alice: ${web_url}#server=$link_ws&token=$alice_token
  bob:   ${web_url}#server=$link_ws&token=$bob_token

EOF
fi
cat <<EOF
Stop the server with Ctrl-C: it closes its connections and sets every user
offline, then the web server and the database stop.

EOF

# In a session of its own, so that only this script signals it (see
# on_signal); .env is found from its working directory.
(
  cd "$env_dir"
  [[ -z "${WRENSPEAK_PORT:-}" ]] || export WS_PORT=$ws_port
  WRENSPEAK_LOG=${WRENSPEAK_LOG:-info} exec setsid "$bin/wrenspeak-server"
) 8>&- &
server_pid=$!
echo "$server_pid" >"$server_pid_file"
# A signal interrupts wait; the loop goes on until the server is gone, and
# bash keeps its exit status for the last wait.
while kill -0 "$server_pid" 2>/dev/null; do
  wait "$server_pid" || true
done
status=0
wait "$server_pid" || status=$?
exit "${stop_status:-$status}"
