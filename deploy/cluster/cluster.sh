#!/usr/bin/env bash
# A one-box cluster on loopback, run as the current user: a NATS cluster of
# three servers, three quro nodes on it sharing one PostgreSQL database, and
# HAProxy in front that keeps each client id on one node (read from the
# CONNECT) and checks every node's HTTP port.
#
#   deploy/cluster/cluster.sh start     # builds nothing: uses $QURO_BIN or build-release/src/quro
#   deploy/cluster/cluster.sh status
#   deploy/cluster/cluster.sh stop
#
# Clients connect to 127.0.0.1:$FRONT_PORT (default 11883); the nodes listen
# on 18831-18833 (MQTT, $MQTT_PORTS) and 18081-18083 (HTTP, $HTTP_PORTS),
# NATS on 14222-14224 ($NATS_PORTS, routes $ROUTE_PORTS), PostgreSQL on
# 15432 ($PG_PORT; its password, drawn at the first start, in pg-password).
# NATS lets in only the user quro, on quro's subjects only (its password,
# drawn at the first start, in nats-password; the servers' routes have one
# of their own, in nats-route-password); the nodes' settings name it. Node i
# names NATS server i first, so that their connections spread over the three.
# The nodes run the local authenticator and the local message store on the
# shared database: the administrator quro's password is drawn at the first
# start, printed once, and kept in admin-password.
# Every file the cluster writes (configuration, databases, logs, pid files)
# is under $QURO_CLUSTER_DIR (default deploy/cluster/run/). PostgreSQL
# refuses to run as root: run as root, the script runs it as the user
# postgres, which then owns run/pg/.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
RUN=${QURO_CLUSTER_DIR:-$HERE/run}
QURO=${QURO_BIN:-$ROOT/build-release/src/quro}
FRONT_PORT=${FRONT_PORT:-11883}
# Each list may be set from the environment, three ports apart by spaces.
read -r -a NATS_PORTS <<<"${NATS_PORTS:-14222 14223 14224}"
read -r -a ROUTE_PORTS <<<"${ROUTE_PORTS:-16222 16223 16224}"
read -r -a MQTT_PORTS <<<"${MQTT_PORTS:-18831 18832 18833}"
read -r -a HTTP_PORTS <<<"${HTTP_PORTS:-18081 18082 18083}"
PG_PORT=${PG_PORT:-15432}
PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

die() { echo "cluster: $*" >&2; exit 1; }

# Whether something listens on the port. Asked of the kernel (ss), not by
# connecting: a connection that sends nothing is an error in the server's log.
listening() {  # port
  if command -v ss >/dev/null; then
    [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]
  else
    (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null
  fi
}

wait_port() {  # port seconds
  local i
  for ((i = 0; i < $2 * 20; i++)); do
    listening "$1" && return 0
    sleep 0.05
  done
  return 1
}

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# Runs a PostgreSQL program as the user that owns run/pg/.
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start_pg() {
  [ -x "$PG_BIN/postgres" ] || die "PostgreSQL 15 is not installed (bash scripts/install-deps.sh)"
  local pg="$RUN/pg"
  if [ ! -s "$RUN/pg-password" ]; then
    (umask 077 && openssl rand -hex 24 >"$RUN/pg-password")
  fi
  if [ ! -d "$pg/data" ]; then
    mkdir -p "$pg"
    if [ "$(id -u)" -eq 0 ]; then
      # The server's own user must reach its directory and read the
      # password once, for initdb.
      chmod o+x "$RUN"
      chown postgres "$pg"
      install -o postgres -m 600 "$RUN/pg-password" "$pg/initdb-password"
    else
      install -m 600 "$RUN/pg-password" "$pg/initdb-password"
    fi
    as_pg "$PG_BIN/initdb" -D "$pg/data" -U quro -A scram-sha-256 --pwfile="$pg/initdb-password" -E UTF8 \
      >"$RUN/pg-initdb.log" 2>&1 || die "initdb failed (see $RUN/pg-initdb.log)"
    rm -f "$pg/initdb-password"
  fi
  if ! as_pg "$PG_BIN/pg_ctl" -D "$pg/data" status >/dev/null 2>&1; then
    as_pg "$PG_BIN/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w \
      -o "-p $PG_PORT -k $pg -c listen_addresses=127.0.0.1" start >/dev/null ||
      die "PostgreSQL did not start (see $pg/server.log)"
  fi
}

stop_pg() {
  [ -d "$RUN/pg/data" ] || return 0
  as_pg "$PG_BIN/pg_ctl" -D "$RUN/pg/data" -m fast -w stop >/dev/null 2>&1 || true
}

nats_urls() {  # index of the server named first
  local k urls=()
  for k in 0 1 2; do urls+=("nats://127.0.0.1:${NATS_PORTS[$((($1 + k) % 3))]}"); done
  (IFS=,; echo "${urls[*]}")
}

# A secret drawn once, kept in the run directory for the owner only.
secret() {  # file
  [ -s "$1" ] || (umask 077 && openssl rand -hex 24 >"$1")
  cat "$1"
}

# The configuration of NATS server $1: clients must log in as quro, which
# may publish and subscribe on quro's subjects and its reply inboxes and
# nothing else; the routes between the servers have a password of their own.
# A NATS message holds at most max_payload bytes (NATS's default, stated
# here); the nodes send larger publications in parts, so what limits a
# publication is the nodes' maxPacketSize.
nats_conf() {  # index
  local i=$1 j routes=() pass route_pass
  pass=$(secret "$RUN/nats-password")
  route_pass=$(secret "$RUN/nats-route-password")
  for j in 0 1 2; do
    [ "$j" = "$i" ] || routes+=("\"nats-route://route:$route_pass@127.0.0.1:${ROUTE_PORTS[$j]}\"")
  done
  cat <<CONF
server_name: nats-$i
listen: 127.0.0.1:${NATS_PORTS[$i]}
max_payload: 1MB
cluster {
  name: quro
  listen: 127.0.0.1:${ROUTE_PORTS[$i]}
  authorization { user: route, password: "$route_pass" }
  routes: [ $(IFS=,; echo "${routes[*]}") ]
}
authorization {
  users: [
    { user: quro, password: "$pass",
      permissions: { publish: ["quro.>", "_INBOX.>"], subscribe: ["quro.>", "_INBOX.>"] } }
  ]
}
CONF
}

start() {
  command -v nats-server >/dev/null || die "nats-server is not installed (bash scripts/install-deps.sh)"
  command -v haproxy >/dev/null || die "haproxy is not installed (bash scripts/install-deps.sh)"
  [ -x "$QURO" ] || die "no quro binary at $QURO (build it, or set QURO_BIN)"
  mkdir -p "$RUN"
  # Tokens signed by one node are good on every node.
  [ -s "$RUN/jwt-secret" ] || (umask 077 && openssl rand -hex 32 >"$RUN/jwt-secret")
  # The administrator's password: the first node to start creates the
  # account in the shared database with it.
  local admin_new=""
  [ -s "$RUN/admin-password" ] || admin_new=1
  secret "$RUN/admin-password" >/dev/null
  start_pg

  local i
  for i in 0 1 2; do
    alive "$RUN/nats-$i.pid" && continue
    (umask 077 && nats_conf "$i" >"$RUN/nats-$i.conf")
    nohup nats-server -c "$RUN/nats-$i.conf" >"$RUN/nats-$i.log" 2>&1 </dev/null &
    echo $! >"$RUN/nats-$i.pid"
  done
  for i in 0 1 2; do wait_port "${NATS_PORTS[$i]}" 10 || die "NATS server $i did not start (see $RUN/nats-$i.log)"; done

  for i in 0 1 2; do
    local dir="$RUN/node-$((i + 1))"
    alive "$dir/quro.pid" && continue
    mkdir -p "$dir/data"
    ln -sfn "$ROOT/httpsvr" "$dir/httpsvr"
    ln -sfn "$ROOT/plugin" "$dir/plugin"
    cat >"$dir/quro.json" <<JSON
{
  "host": "127.0.0.1", "port": "${MQTT_PORTS[$i]}",
  "httpHost": "127.0.0.1", "httpPort": "${HTTP_PORTS[$i]}",
  "jwtSecret": "$(cat "$RUN/jwt-secret")",
  "maxPacketSize": 16777216, "maxRetainedSize": 16777216,
  "plugins": {"auth": "authlocal", "bridge": "local"},
  "cluster": {"nats": "$(nats_urls "$i")", "node": "node-$((i + 1))", "nodeTimeout": 3000,
              "user": "quro", "password": "$(cat "$RUN/nats-password")"},
  "database": "host=127.0.0.1 port=$PG_PORT user=quro dbname=postgres password=$(cat "$RUN/pg-password")"
}
JSON
    chmod 600 "$dir/quro.json"
    # exec: the pid written is the node's own, and nothing holds this
    # script's output open.
    (cd "$dir" && ADMIN_INIT_PASSWORD=$(cat "$RUN/admin-password") exec nohup "$QURO" -c quro.json \
      >out.log 2>err.log </dev/null) &
    echo $! >"$dir/quro.pid"
  done
  for i in 0 1 2; do
    wait_port "${MQTT_PORTS[$i]}" 10 || die "node-$((i + 1)) did not start (see $RUN/node-$((i + 1))/err.log)"
  done

  cat >"$RUN/haproxy.cfg" <<CFG
global
    maxconn 8000

defaults
    mode tcp
    timeout connect 2s
    timeout client 15m
    timeout server 15m

frontend mqtt
    bind 127.0.0.1:$FRONT_PORT
    # Wait for the CONNECT: its client id picks the node.
    tcp-request inspect-delay 5s
    tcp-request content reject unless { req.payload(0,0),mqtt_is_valid }
    default_backend quro

backend quro
    balance leastconn
    stick-table type string len 256 size 200k expire 30m
    stick on req.payload(0,0),mqtt_field_value(connect,client_identifier)
    # A node is up while its HTTP port answers; the clients of a node that
    # goes down are cut, and reconnect to another. A connection refused by
    # a node (killed, not yet marked down) goes to another one at once
    # instead of being tried there again.
    option httpchk GET /
    retries 2
    option redispatch 1
    default-server inter 500ms fall 2 rise 2 on-marked-down shutdown-sessions
    server node-1 127.0.0.1:${MQTT_PORTS[0]} check port ${HTTP_PORTS[0]}
    server node-2 127.0.0.1:${MQTT_PORTS[1]} check port ${HTTP_PORTS[1]}
    server node-3 127.0.0.1:${MQTT_PORTS[2]} check port ${HTTP_PORTS[2]}
CFG
  if ! alive "$RUN/haproxy.pid"; then
    haproxy -f "$RUN/haproxy.cfg" -D -p "$RUN/haproxy.pid" >"$RUN/haproxy.log" 2>&1 || die "haproxy did not start (see $RUN/haproxy.log)"
  fi
  wait_port "$FRONT_PORT" 10 || die "haproxy is not listening on $FRONT_PORT"
  echo "cluster up: MQTT on 127.0.0.1:$FRONT_PORT (nodes ${MQTT_PORTS[*]}, HTTP ${HTTP_PORTS[*]}, NATS ${NATS_PORTS[*]}, PostgreSQL $PG_PORT)"
  if [ -n "$admin_new" ]; then
    echo "administrator: quro, password $(cat "$RUN/admin-password") (shown this once; kept in $RUN/admin-password)"
  fi
}

stop_pid() {  # pidfile signal
  alive "$1" || { rm -f "$1"; return 0; }
  local pid
  pid=$(cat "$1")
  kill "-$2" "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$1"
}

stop() {
  stop_pid "$RUN/haproxy.pid" TERM
  local i
  for i in 1 2 3; do stop_pid "$RUN/node-$i/quro.pid" INT; done
  for i in 0 1 2; do stop_pid "$RUN/nats-$i.pid" TERM; done
  stop_pg
  echo "cluster stopped"
}

status() {
  local f name
  for f in "$RUN"/nats-*.pid "$RUN"/node-*/quro.pid "$RUN"/haproxy.pid; do
    [ -e "$f" ] || continue
    name=${f#"$RUN"/}
    if alive "$f"; then echo "up    ${name%.pid}"; else echo "down  ${name%.pid}"; fi
  done
  if [ -d "$RUN/pg/data" ]; then
    if as_pg "$PG_BIN/pg_ctl" -D "$RUN/pg/data" status >/dev/null 2>&1; then echo "up    postgresql"; else echo "down  postgresql"; fi
  fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
