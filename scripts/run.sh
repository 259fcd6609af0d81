#!/usr/bin/env bash
# Try Wrenspeak out locally: installs what is missing, builds the release
# flavour, starts a persistent MariaDB in .local/mariadb (created with the
# schema and three demo users on first use), writes .env when there is none,
# and runs the server in the foreground. It also serves the browser client
# (web/) on http://127.0.0.1:9080/ and prints a link for alice and one for
# bob. The database and the web server stop with the server.
#
# Usage: scripts/run.sh
# Environment:
#   WRENSPEAK_DB_PORT  port of the local MariaDB (default 3406)
#   WRENSPEAK_WEB_PORT port of the browser client's web server (default 9080)
#   WRENSPEAK_LOG      server log filter (default info)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

db=$root/scripts/db.sh
db_dir=$root/.local/mariadb
password_file=$db_dir/app-password
env_file=$root/.env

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

scripts/setup.sh
scripts/build.sh release

db_started=0
web_pid=""
# shellcheck disable=SC2317  # called through the trap
stop_db() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n "$web_pid" ]]; then
    kill "$web_pid" 2>/dev/null || true
    wait "$web_pid" 2>/dev/null || true
  fi
  if ((db_started)); then
    echo
    "$db" stop "$db_dir" || true
  fi
  exit "$rc"
}
trap stop_db EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir -p "$db_dir"
"$db" init "$db_dir"
db_started=1
"$db" start "$db_dir" "$db_port"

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
GRANT ALL PRIVILEGES ON wrenspeak.* TO 'wrenspeak'@'127.0.0.1';
GRANT ALL PRIVILEGES ON wrenspeak.* TO 'wrenspeak'@'localhost';
SQL
} | "$db" sql "$db_dir"

if [[ ! -e "$env_file" ]]; then
  echo "run: writing .env with a new random JWT_SECRET"
  (
    umask 077
    cat >"$env_file" <<ENV
WS_HOST=127.0.0.1
WS_PORT=9001
DATABASE_URL=mysql://wrenspeak:$password@127.0.0.1:$db_port/wrenspeak
JWT_SECRET=$(openssl rand -hex 32)
ENV
  )
fi

ws_host=$(env_value WS_HOST)
ws_port=$(env_value WS_PORT)
ws_url="ws://${ws_host:-127.0.0.1}:${ws_port:-9001}"

# The browser client: static files, served by Debian's python3 on loopback.
web_log=$root/.local/web.log
/usr/bin/python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$root/web" \
  >"$web_log" 2>&1 &
web_pid=$!
sleep 0.3
if ! kill -0 "$web_pid" 2>/dev/null; then
  echo "run: warning: could not serve web/ on port $web_port (see $web_log); set WRENSPEAK_WEB_PORT" >&2
  web_pid=""
fi

cat <<EOF

Wrenspeak is starting on $ws_url (database 127.0.0.1:$db_port, data in .local/mariadb).
Demo users: 1 alice, 2 bob, 3 carol.

Make a token for a demo user (here alice, valid for an hour), from $root:
  build/release/wrenspeak-token 1 3600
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
  web_url="http://127.0.0.1:$web_port/"
  alice_token=$(build/release/wrenspeak-token 1 86400)
  bob_token=$(build/release/wrenspeak-token 2 86400)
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

status=0
WRENSPEAK_LOG=${WRENSPEAK_LOG:-info} build/release/wrenspeak-server || status=$?
exit "$status"
