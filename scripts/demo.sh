#!/usr/bin/env bash
# The demo behind `make demo`: a local gateway simulator, a small sample HTTP
# service, a login with the simulator's sample debug token, and a listen
# session that receives a few sample deliveries. Your own configuration is
# not touched: the demo keeps its config in a temporary directory.
#
#   DEMO_GATEWAY_PORT (7750) and DEMO_APP_PORT (3000) choose the ports;
#   DEMO_AUTO_EXIT=1 ends the session by itself after the samples (the
#   default when standard input is not a terminal).
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
gw_port=${DEMO_GATEWAY_PORT:-7750}
app_port=${DEMO_APP_PORT:-3000}
gw="http://127.0.0.1:$gw_port"
auto_exit=${DEMO_AUTO_EXIT:-}
[ -z "$auto_exit" ] && { [ -t 0 ] && auto_exit=0 || auto_exit=1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export APPDATA="$work" HOME="$work"

"$bin/fernloop-gateway-sim" --listen "127.0.0.1:$gw_port" >"$work/gateway.log" 2>&1 &
pids+=($!)
python3 "$here/sample_service.py" "$app_port" &
pids+=($!)
for _ in $(seq 100); do
  curl -fs "$gw/_sim/state" >/dev/null 2>&1 && curl -s "http://127.0.0.1:$app_port/" >/dev/null 2>&1 && break
  sleep 0.1
done

echo "== fernloop-cli login --token fld_demo_token --endpoint $gw"
"$bin/fernloop-cli" login --token fld_demo_token --endpoint "$gw"
echo
echo "== fernloop-cli listen --port $app_port"
echo "   (the gateway simulator sends three sample deliveries: a JSON order, a 404 and a refused target)"
if [ "$auto_exit" != 1 ]; then
  echo "   Send more:  curl -s -X POST $gw/_sim/deliveries -d '{\"method\":\"POST\",\"path\":\"/orders\",\"body\":\"{\\\"id\\\":42}\"}'"
  echo "   Stop with Ctrl+C."
fi

deliver() { curl -s -X POST "$gw/_sim/deliveries" -d "$1" >/dev/null; }
send_samples() {
  for _ in $(seq 100); do
    curl -s "$gw/_sim/state" | grep -q '"relay_connections_open":1' && break
    sleep 0.1
  done
  deliver "{\"method\":\"POST\",\"endpoint_url\":\"http://127.0.0.1:$app_port/\",\"path\":\"/orders\",\"headers\":{\"Content-Type\":\"application/json\",\"Authorization\":\"Bearer sample-secret\"},\"body\":\"{\\\"order_id\\\":1001,\\\"items\\\":[{\\\"sku\\\":\\\"fern-01\\\",\\\"qty\\\":2}],\\\"paid\\\":true}\",\"timeout_ms\":5000}"
  sleep 0.3
  deliver '{"method":"GET","path":"/missing","query":{"page":"2"}}'
  sleep 0.3
  deliver '{"method":"POST","endpoint_url":"http://127.0.0.1:1/hooks","path":"/hooks","body":"ping"}'
  if [ "$auto_exit" = 1 ]; then
    for _ in $(seq 100); do
      [ "$(curl -s "$gw/_sim/replies" | grep -o '"type":"relay\.[a-z]*"' | wc -l)" -ge 3 ] && break
      sleep 0.1
    done
    sleep 0.2
    pkill -INT -f "fernloop-cli listen --port $app_port" || true
  fi
}
send_samples &
pids+=($!)
"$bin/fernloop-cli" listen --port "$app_port"
