#!/usr/bin/env bash
# Runs a private RabbitMQ broker on loopback for the tests and the demo: a TLS listener that
# requires client certificates, the "klmsg" virtual host and the SDK's built-in account.
# Never through systemd; everything lives in DIR.
#
#   kelvane-test-broker.sh start   DIR [PORT]   fresh data, new certificates; returns when ready
#   kelvane-test-broker.sh restart DIR          stop, then start again keeping the data
#   kelvane-test-broker.sh stop    DIR
#
# DIR/certs after a start:
#   ca.pem, ca.key          the test CA made now; it signed the broker's and the client's certificates
#   trusted.pem             what the broker accepts client certificates from: the test CA and
#                           the SDK's development CA (which issued the built-in certificate)
#   server.pem, server.key  the broker's certificate (message.127.0.0.1, message.localhost,
#                           message.kelvane.test, 127.0.0.1)
#   client.pem, client.key, client.p12.b64
#                           a client certificate of the test CA (PKCS#12 with the empty password)
#   stranger.p12.b64        a client certificate of a CA the broker does not know
# DIR/port holds the TLS port.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
DEV_CA="$HERE/development-ca.pem"
RABBIT=${KELVANE_RABBITMQ_SERVER:-/usr/lib/rabbitmq/bin/rabbitmq-server}
cmd=${1:?usage: kelvane-test-broker.sh start|restart|stop DIR [PORT]}
DIR=${2:?usage: kelvane-test-broker.sh start|restart|stop DIR [PORT]}
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)

port_of() { cat "$DIR/port" 2>/dev/null || echo 12766; }
epmd_port() { echo $(( $(port_of) + 1000 )); }

is_up() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# TERM to the broker's beam.smp (its pid file), then the starter script if it is still there.
stop() {
  local beam="" script=""
  [ -s "$DIR/rabbit.pid" ] && beam=$(cat "$DIR/rabbit.pid")
  [ -s "$DIR/pid" ] && script=$(cat "$DIR/pid")
  if [ -n "$beam" ] && grep -q beam "/proc/$beam/comm" 2>/dev/null; then
    kill -TERM "$beam" 2>/dev/null || true
    for _ in $(seq 300); do kill -0 "$beam" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$beam" 2>/dev/null || true
  fi
  if [ -n "$script" ] && grep -q rabbitmq "/proc/$script/comm" 2>/dev/null; then
    kill -TERM "$script" 2>/dev/null || true
  fi
  rm -f "$DIR/pid" "$DIR/rabbit.pid"
  ERL_EPMD_PORT=$(epmd_port) epmd -kill >/dev/null 2>&1 || true
}

make_certs() {
  local c="$DIR/certs"
  rm -rf "$c"
  mkdir -p "$c"
  chmod 700 "$c"
  (
    cd "$c"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30 \
      -subj "/O=Kelvane test/CN=Kelvane test broker CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    printf 'subjectAltName=DNS:message.127.0.0.1,DNS:message.localhost,DNS:message.kelvane.test,DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
      -subj "/O=Kelvane test/CN=message.kelvane.test" 2>/dev/null
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 30 \
      -extfile server.ext 2>/dev/null
    printf 'extendedKeyUsage=clientAuth\n' >client.ext
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout client.key -out client.csr \
      -subj "/O=Kelvane test/CN=test client" 2>/dev/null
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 30 \
      -extfile client.ext 2>/dev/null
    openssl pkcs12 -export -inkey client.key -in client.pem -passout pass: -out client.p12
    base64 -w0 client.p12 >client.p12.b64
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout stranger.key -out stranger.pem \
      -days 30 -subj "/CN=stranger" 2>/dev/null
    openssl pkcs12 -export -inkey stranger.key -in stranger.pem -passout pass: -out stranger.p12
    base64 -w0 stranger.p12 >stranger.p12.b64
    cat ca.pem "$DEV_CA" >trusted.pem
    rm -f ./*.csr ./*.ext ./*.srl
  )
}

launch() {
  local port
  port=$(port_of)
  if is_up "$port"; then
    echo "kelvane-test-broker: port $port is already in use" >&2
    exit 1
  fi
  mkdir -p "$DIR/home" "$DIR/mnesia" "$DIR/log"
  echo '[].' >"$DIR/enabled_plugins"
  cat >"$DIR/rabbitmq.conf" <<CONF
listeners.tcp = none
listeners.ssl.default = $port
ssl_options.cacertfile = $DIR/certs/trusted.pem
ssl_options.certfile = $DIR/certs/server.pem
ssl_options.keyfile = $DIR/certs/server.key
ssl_options.verify = verify_peer
ssl_options.fail_if_no_peer_cert = true
default_vhost = klmsg
default_user = quietotter
default_pass = k3m9q2vhz7xwp4rt
default_permissions.configure = .*
default_permissions.read = .*
default_permissions.write = .*
loopback_users = none
disk_free_limit.absolute = 1MB
vm_memory_high_watermark.relative = 0.8
log.console = false
log.file.level = warning
CONF
  (
    cd "$DIR"
    export HOME="$DIR/home" RABBITMQ_NODENAME="kelvane$port@localhost" RABBITMQ_CONFIG_FILE="$DIR/rabbitmq"
    export RABBITMQ_MNESIA_BASE="$DIR/mnesia" RABBITMQ_LOG_BASE="$DIR/log"
    export RABBITMQ_ENABLED_PLUGINS_FILE="$DIR/enabled_plugins" RABBITMQ_PID_FILE="$DIR/rabbit.pid"
    export ERL_EPMD_PORT=$(epmd_port) RABBITMQ_DIST_PORT=$((port + 2000))
    setsid "$RABBIT" >"$DIR/server.out" 2>&1 </dev/null &
    echo $! >"$DIR/pid"
  )
  local pid
  pid=$(cat "$DIR/pid")
  for _ in $(seq 600); do
    if is_up "$port" && [ -s "$DIR/rabbit.pid" ]; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "kelvane-test-broker: the broker did not start; its output:" >&2
  tail -20 "$DIR/server.out" >&2 || true
  stop
  exit 1
}

case "$cmd" in
  start)
    stop
    echo "${3:-12766}" >"$DIR/port"
    rm -rf "$DIR/mnesia" "$DIR/log"
    make_certs
    launch ;;
  restart)
    stop
    launch ;;
  stop)
    stop ;;
  *)
    echo "usage: kelvane-test-broker.sh start|restart|stop DIR [PORT]" >&2
    exit 2 ;;
esac
