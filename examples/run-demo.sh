#!/usr/bin/env bash
# Starts the reference backend on loopback, runs the example host app against it, prints the
# requests the backend received, and stops the backend.
set -euo pipefail
BUILD=${1:?usage: run-demo.sh <build dir>}
WORK=$(mktemp -d)
BACKEND_PID=""
XVFB_PID=""
SHOP_PID=""
BROKER="$(dirname "$0")/../tools/test_broker/kelvane-test-broker.sh"
cleanup() {
  [ -n "$SHOP_PID" ] && kill "$SHOP_PID" 2>/dev/null && wait "$SHOP_PID" 2>/dev/null || true
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null || true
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

# The shop: a GTK window with the SDK attached, on a private X server, as a person sees it.
gtk_shop_demo() {
  local out=/tmp/kelvane-demo/gtk shop_log="$WORK/shop.log" title="Kelvane Shop"
  local driver="$BUILD/examples/x_driver"
  echo
  echo "== The shop window (GTK 4) with the SDK attached, on a private X server"
  if [ ! -x "$BUILD/examples/gtk_shop" ] || [ ! -x "$driver" ]; then
    echo "  skipped: the GTK shop was not built (GTK 4 or X11/XTest development files missing)"
    return
  fi
  if ! command -v Xvfb >/dev/null; then
    echo "  skipped: Xvfb is not installed"
    return
  fi
  rm -rf "$out" && mkdir -p "$out" "$WORK/Shop.app"
  sed 's/DemoApp/KelvaneShop/' "$WORK/DemoApp.app/Info.plist" > "$WORK/Shop.app/Info.plist"
  cp "$WORK/DemoApp.app/KelvaneConfig.plist" "$WORK/Shop.app/"
  exec 5> "$WORK/display"
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp +extension XTEST 2>/dev/null &
  XVFB_PID=$!
  exec 5>&-
  for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -1 "$WORK/display")"
  echo "  Xvfb on $DISPLAY; starting gtk_shop"
  GDK_BACKEND=x11 GSK_RENDERER=cairo GTK_A11Y=none "$BUILD/examples/gtk_shop" "$WORK/Shop.app" "$WORK/shop-data" "$WORK/certs/ca.pem" \
    > "$shop_log" 2>&1 &
  SHOP_PID=$!
  "$driver" wait "$title" || { echo "  the shop window did not show"; cat "$shop_log"; return; }
  for _ in $(seq 200); do grep -q '^shop: registered' "$shop_log" && break; sleep 0.1; done
  local udid
  udid=$(sed -n 's/^shop: registered .*"unique_device_id":"\([^"]*\)".*/\1/p' "$shop_log" | head -1)
  [ -n "$udid" ] || { echo "  the shop did not register"; cat "$shop_log"; return; }
  echo "  the shop registered as device $udid"
  sleep 2  # its queue is declared after the registration
  "$driver" shot "$title" "$out/1-shop.png"
  curl -sS --cacert "$WORK/certs/ca.pem" -H 'Content-Type: application/json' \
    "https://127.0.0.1:$PORT/_control/publish" -d @- > /dev/null <<JSON
{"udid": "$udid", "messages": [
  {"id": "3001", "message_type": "inbox", "trigger_type": null, "contact_id": null,
   "action_tap_perform": "open_app", "action_tap_url": null,
   "content_title": "Your basket misses you", "content_text": "The rain jacket is back in stock."},
  {"id": "3002", "message_type": "popup", "trigger_type": null, "contact_id": null,
   "action_tap_perform": "open_app", "action_tap_url": null,
   "content_title": "Summer sale", "content_text": "Everything 20% off this weekend.",
   "action_button_one_url": "kelvane-shop://inbox",
   "appearance": {"popup_size": "medium", "popup_layout": "text_only", "background_color": "#fff4e0",
     "title_color": "#1d2739", "title_size": 22, "message_color": "#333333", "message_size": 15,
     "message_buttons": 1, "button_one_label": "See your messages",
     "button_one_background_color": "#0a84ff", "button_one_color": "#ffffff", "button_one_size": 17}}]}
JSON
  echo "  the backend published an inbox message and a popup to the shop's queue"
  # The window coming to the front is the app becoming active: the SDK opens its message window.
  "$driver" activate "$title"
  if "$driver" wait-colour "$title" 187 300 fff4e0; then
    echo "  the popup card shows over the shop (read back from the X server)"
  else
    echo "  no card showed; the shop's output:"
    sed 's/^/    /' "$shop_log"
  fi
  sleep 0.5
  "$driver" shot "$title" "$out/2-card-over-shop.png"
  echo "  clicking the card's button (XTest)"
  "$driver" click "$title" 187 568
  sleep 1.5
  "$driver" shot "$title" "$out/3-after-click.png"
  grep -E '^shop: (opening|inbox opened)' "$shop_log" | sed 's/^/  /' || echo "  the shop opened nothing"
  if [ "$("$driver" pixel "$title" 40 300)" != "fff4e0" ]; then echo "  the card is gone"; else echo "  the card is still there"; fi
  cp "$shop_log" "$out/shop.log"
  echo "  screenshots of the X screen and the shop's output: $out"
  kill "$SHOP_PID" 2>/dev/null && wait "$SHOP_PID" 2>/dev/null || true
  SHOP_PID=""
  kill "$XVFB_PID" 2>/dev/null && wait "$XVFB_PID" 2>/dev/null || true
  XVFB_PID=""
}
gtk_shop_demo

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
