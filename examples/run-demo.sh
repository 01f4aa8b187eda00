#!/usr/bin/env bash
# Starts the reference backend on loopback, runs the example host app against it, prints the
# requests the backend received, and stops the backend.
set -euo pipefail
BUILD=${1:?usage: run-demo.sh <build dir>}
WORK=$(mktemp -d)
BACKEND_PID=""
BROKER="$(dirname "$0")/../tools/test_broker/kelvane-test-broker.sh"
cleanup() {
  [ -n "$BACKEND_PID" ] && kill "$BACKEND_PID" 2>/dev/null && wait "$BACKEND_PID" 2>/dev/null || true
  "$BROKER" stop "$WORK/broker" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/certs" "$WORK/DemoApp.app" "$WORK/data"
echo "Starting the message broker (RabbitMQ, TLS on 12766)..."
"$BROKER" start "$WORK/broker" 12766
"$BUILD/tools/kelvane-reference-backend" --cert-dir "$WORK/certs" --port-file "$WORK/port" \
  --api-key demo-api-key --features location --log "$WORK/requests.log" --broker-dir "$WORK/broker" &
BACKEND_PID=$!
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
[ -s "$WORK/port" ] || { echo "the reference backend did not start" >&2; exit 1; }
PORT=$(cat "$WORK/port")
echo "Reference backend listening on https://127.0.0.1:$PORT/"

cat > "$WORK/DemoApp.app/KelvaneConfig.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>serverUrl</key><string>https://127.0.0.1:$PORT/</string>
  <key>apiKey</key><string>demo-api-key</string>
  <key>brokerCACertificate</key><string>$WORK/broker/certs/ca.pem</string>
</dict></plist>
PLIST
cat > "$WORK/DemoApp.app/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleName</key><string>DemoApp</string>
  <key>CFBundleShortVersionString</key><string>1.0</string>
</dict></plist>
PLIST

"$BUILD/examples/kelvane-demo-host" "$WORK/DemoApp.app" "$WORK/data" "$WORK/certs/ca.pem"

kill "$BACKEND_PID"
wait "$BACKEND_PID" || true
BACKEND_PID=""
echo
echo "== What the backend received (method, path, body)"
cat "$WORK/requests.log"
echo
echo "== Location updates the backend received (latitude, longitude: city, country)"
grep '^POST /devices/location ' "$WORK/requests.log" | sed -E \
  's/.*"location_city":"([^"]*)","location_country":"([^"]*)","location_latitude":"([^"]*)","location_longitude":"([^"]*)".*/  \3, \4: \1, \2/' || true
echo "== Trigger tags the backend received"
grep '^POST /contact_tags ' "$WORK/requests.log" | grep '"category":"trigger"' | sed -E 's/.*"name":"([^"]*)".*/  \1/' || true
