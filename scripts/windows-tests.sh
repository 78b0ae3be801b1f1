#!/usr/bin/env bash
# Runs the Windows build (make windows) under Wine: every unit test
# executable built for Windows, then the program itself against the Linux
# gateway simulator on 127.0.0.1 over plain HTTP.
#   scripts/windows-tests.sh [windows build dir] [linux build dir]
# The Linux simulator comes from the Linux build (scripts/configure.sh build;
# cmake --build build --target fernloop-gateway-sim). Wine keeps its state
# in a private prefix inside the Windows build tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
win=$(cd "${1:-$root/build-windows}" && pwd)
linux=$(cd "${2:-$root/build}" && pwd)
export WINEPREFIX="$win/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Nothing from this machine's proxy settings reaches the program.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy ALL_PROXY all_proxy
unset FERNLOOP_ENDPOINT FERNLOOP_TOKEN FERNLOOP_PROJECT_ID FERNLOOP_PORT FERNLOOP_LOG_LEVEL
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix $WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
fi
# Wine's server and its services outlive the programs: started here with no
# terminal or pipe of ours, so that a caller reading this script's output
# sees its end, and stopped when the script ends.
wine cmd /c exit </dev/null >/dev/null 2>&1

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

# The unit tests.
for exe in "$win"/bin/*_test.exe; do
  name=$(basename "$exe")
  # A test executable that hangs fails after five minutes instead of
  # holding up the whole run.
  if out=$(timeout 300 wine "$exe" --gtest_brief=1 2>&1); then
    pass "$name ($(printf '%s\n' "$out" | grep -o '[0-9]* tests\? from' | head -1 | cut -d' ' -f1) tests)"
  else
    printf '%s\n' "$out" | tail -40
    fail "$name"
  fi
done

cli="$win/bin/fernloop-cli.exe"
# A command of the program under Wine with APPDATA and USERPROFILE chosen
# on the Windows side (Wine sets both itself, over what a Linux parent
# passes): run_cli <appdata or -> <profile> args...
run_win() {
  local appdata=$1 profile=$2
  shift 2
  local set_appdata="set APPDATA=$appdata"
  [ "$appdata" = "-" ] && set_appdata="set APPDATA="
  wine cmd /c "$set_appdata&& set USERPROFILE=$profile&& $*"
}
run_cli() {
  local appdata=$1 profile=$2
  shift 2
  run_win "$appdata" "$profile" "$(winepath -w "$cli")" "$@"
}
# Compares what a check got with what it wants, byte for byte.
expect_eq() {
  local what=$1 want=$2 got=$3
  if [ "$got" = "$want" ]; then pass "$what"; else
    fail "$what"
    diff <(printf '%s' "$want") <(printf '%s' "$got") | head -20 || true
  fi
}

# interrupt <pid>: Ctrl+C for a program started in the background (Wine
# turns SIGINT into the console's Ctrl+C event), generous time to shut down
# in order, the end for one that ignores it; its status in $status.
interrupt() {
  kill -INT "$1"
  for _ in $(seq 300); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  set +e
  wait "$1"
  status=$?
  set -e
}

# A TCP port on 127.0.0.1 that nothing listens on.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

drive_c="$WINEPREFIX/drive_c"
work="fltest-$$"
rm -rf "${drive_c:?}/$work"
mkdir -p "$drive_c/$work/appdata" "$drive_c/$work/profile"
tls_pids=()
cleanup() {
  for pid in ${sim_pid:-} ${listen_pid:-} ${target_pid:-} ${wsim_pid:-} ${app_pid:-} ${slow_pid:-} "${tls_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wineserver -k 2>/dev/null || true
  rm -rf "${drive_c:?}/$work"
}
trap cleanup EXIT

# version and help print what the Linux build prints, but for the name of
# the compiler's runtime.
expect_eq "version" "$("$linux/bin/fernloop-cli" version | sed 's/^Runtime: .*/Runtime: -/')" \
  "$(run_cli "C:\\$work\\appdata" "C:\\$work\\profile" version | sed 's/^Runtime: .*/Runtime: -/')"
expect_eq "--help" "$("$linux/bin/fernloop-cli" --help)" \
  "$(run_cli "C:\\$work\\appdata" "C:\\$work\\profile" --help)"

# No command and standard input not a console: the help, as on Linux.
expect_eq "no command without a console" "$(echo | "$linux/bin/fernloop-cli")" \
  "$(echo | run_cli "C:\\$work\\appdata" "C:\\$work\\profile")"

# Arguments reach the program as UTF-8: the error names the command as
# typed, as on Linux.
set +e
want=$("$linux/bin/fernloop-cli" "bögus" 2>&1)
got=$(run_cli "C:\\$work\\appdata" "C:\\$work\\profile" "bögus" 2>&1)
set -e
expect_eq "a UTF-8 argument" "$want" "$got"

# login against the Linux simulator, saving under %APPDATA%\fernloop.
sim_log=$(mktemp)
"$linux/bin/fernloop-gateway-sim" --listen 127.0.0.1:0 >"$sim_log" &
sim_pid=$!
for _ in $(seq 100); do grep -q listening "$sim_log" && break; sleep 0.1; done
endpoint=$(grep -o 'http://127.0.0.1:[0-9]*' "$sim_log")
rm -f "$sim_log"
got=$(run_cli "C:\\$work\\appdata" "C:\\$work\\profile" login --token fld_demo_token --endpoint "$endpoint")
config="$drive_c/$work/appdata/fernloop/config.yaml"
if [ -f "$config" ] && grep -q "endpoint: $endpoint" "$config" && grep -q '^token: .' "$config"; then
  pass "login saves %APPDATA%\\fernloop\\config.yaml"
else
  fail "login saves %APPDATA%\\fernloop\\config.yaml"
fi
case $got in
  *"Config saved to C:\\$work\\appdata\\fernloop/config.yaml"*) pass "login names the saved file" ;;
  *) fail "login names the saved file"; printf '%s\n' "$got" ;;
esac
printf '%s\n' "$got"

# Without APPDATA the folder is under the user's profile.
run_cli - "C:\\$work\\profile" login --token fld_demo_token --endpoint "$endpoint" >/dev/null
if [ -f "$drive_c/$work/profile/AppData/Roaming/fernloop/config.yaml" ]; then
  pass "without APPDATA: %USERPROFILE%\\AppData\\Roaming\\fernloop"
else
  fail "without APPDATA: %USERPROFILE%\\AppData\\Roaming\\fernloop"
fi

# A folder name outside the ANSI code page, from the environment.
run_cli "C:\\$work\\Anaïs 日本" "C:\\$work\\profile" \
  login --token fld_demo_token --endpoint "$endpoint" >/dev/null
if [ -f "$drive_c/$work/Anaïs 日本/fernloop/config.yaml" ]; then
  pass "APPDATA outside the ANSI code page"
else
  fail "APPDATA outside the ANSI code page"
fi

# Ctrl+C during a session: the farewell and status 0. Wine turns a SIGINT
# of the process into the console's Ctrl+C event, which is what the program
# handles. Run without cmd, so that the process is this shell's child; its
# configuration is then under Wine's own APPDATA in the private prefix.
# A delivery on the way is forwarded to a local endpoint (Python's HTTP
# server, which answers a POST with 501) and written to the events file.
win_appdata=$(wine cmd /c echo %APPDATA% 2>/dev/null | tr -d '\r')
win_config_dir="$drive_c/${win_appdata#C:\\}"
win_config_dir="${win_config_dir//\\//}/fernloop"
rm -rf "$win_config_dir"
wine "$cli" login --token fld_demo_token --endpoint "$endpoint" >/dev/null
target_port=$(free_port)
python3 -m http.server --bind 127.0.0.1 "$target_port" >/dev/null 2>&1 &
target_pid=$!
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$target_port/" && break; sleep 0.1; done
listen_out=$(mktemp)
events="$drive_c/$work/events.jsonl"
wine "$cli" listen --port "$target_port" --events-file "C:\\$work\\events.jsonl" >"$listen_out" 2>&1 &
listen_pid=$!
for _ in $(seq 300); do grep -q "Waiting for requests" "$listen_out" && break; sleep 0.1; done
curl -sf -X POST "$endpoint/_sim/deliveries" -d '{"path":"/hook","body":"hi"}' >/dev/null
for _ in $(seq 300); do grep -q '"status":501' "$events" 2>/dev/null && break; sleep 0.1; done
interrupt "$listen_pid"
code=$status
listen_pid=
if [ "$code" -eq 0 ] && [ "$(tail -c 30 "$listen_out")" = $'\n\xe2\x9c\x94 Session closed. Goodbye.' ]; then
  pass "Ctrl+C ends the session in order"
else
  fail "Ctrl+C ends the session in order (status $code)"
  cat "$listen_out"
fi
if [ "$(wc -l <"$events")" -ge 2 ] && ! grep -q $'\r' "$events" && [ "$(tail -c 1 "$events")" = "" ] &&
   grep -q '"status":501' "$events" && grep -q "501" "$listen_out"; then
  pass "a delivery is forwarded and written to the events file in whole lines"
else
  fail "a delivery is forwarded and written to the events file in whole lines"
  cat "$listen_out" "$events"
fi
kill "$target_pid"
target_pid=
rm -f "$listen_out"

# The same sessions, replay, doctor and a malformed configuration, run by
# the Linux program and by the Windows one under Wine: what each prints,
# with the values that differ from run to run masked (ids, ports, times,
# the runtime, the configuration's folder), is the same byte for byte.
app_port=$(free_port)
python3 "$root/scripts/sample_service.py" "$app_port" &
app_pid=$!
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$app_port/" && break; sleep 0.1; done
linux_home=$(mktemp -d)
# Each program as a command whose process is the program itself, so that
# a signal sent to the process started in the background reaches it.
linux_cli=(env HOME="$linux_home" APPDATA="$linux_home" "$linux/bin/fernloop-cli")
windows_cli=(wine "$cli")
mask() {
  sed -E -e 's/s_[0-9a-f]{16}/s_ID/g' -e 's/r_[0-9a-f]{16}/r_ID/g' \
    -e 's/127\.0\.0\.1:[0-9]+/127.0.0.1:PORT/g' -e 's/[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z/TIME/g' \
    -e 's/[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}/CLOCK/g' -e 's/[0-9]+ms\b/Nms/g' \
    -e 's/"duration_ms":[0-9]+/"duration_ms":N/g' -e 's/"(p50|p95|max)":[0-9]+/"\1":N/g' -e 's/[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT/DATE/g' \
    -e 's/^(✔ Runtime:).*/\1 -/' -e "s#$linux_home/fernloop/#CONFIG/#g" \
    -e "s#$(printf '%s' "$win_appdata" | sed 's/[\\.]/\\&/g')\\\\fernloop/#CONFIG/#g"
}
# A number from the simulator's state.
sim_state() {
  curl -s "$endpoint/_sim/state" | python3 -c "import json,sys; print(json.load(sys.stdin)['data']['$1'])"
}
# same <what> <text the output must hold> <linux status> <windows status>:
# the two programs' outputs in $lout and $wout, masked, and their statuses
# are the same, and the output holds the text (so that two empty outputs
# fail).
same() {
  expect_eq "$1" "$3 $(mask <"$lout")" "$4 $(mask <"$wout")"
  if ! grep -qF -- "$2" "$wout"; then
    fail "$1: the output holds \"$2\""
    cat "$wout"
  fi
}
# end_session <pid>: interrupt for a listen session, which then waits
# until the simulator has seen its relay connection close, so that the next
# session starts alone; the status in $status.
end_session() {
  interrupt "$1"
  for _ in $(seq 300); do [ "$(sim_state relay_connections_open)" -eq 0 ] && break; sleep 0.1; done
}
# The number of replies the simulator has received over the relay.
replies() { curl -s "$endpoint/_sim/replies" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))'; }
deliver() {
  local before
  before=$(replies)
  curl -sf -X POST "$endpoint/_sim/deliveries" -d "$1" >/dev/null
  for _ in $(seq 300); do [ "$(replies)" -gt "$before" ] && return; sleep 0.1; done
}
# session <program: linux or windows> <format> <output file>: a listen session with two
# deliveries (one answered 200 at its own endpoint, one 404 at the fallback
# target), ended by Ctrl+C; prints its status.
session() {
  local -n run="${1}_cli"
  local format=$2 out=$3 pid code accepted
  accepted=$(sim_state relay_connections_accepted)
  "${run[@]}" listen --port "$app_port" --format "$format" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    [ "$(sim_state relay_connections_accepted)" -gt "$accepted" ] &&
      [ "$(sim_state relay_connections_open)" -eq 1 ] && break
    sleep 0.1
  done
  deliver "{\"method\":\"POST\",\"endpoint_url\":\"http://127.0.0.1:$app_port/orders\",\"path\":\"/orders\",\"headers\":{\"Content-Type\":\"application/json\"},\"body\":\"{\\\"order\\\":\\\"ñ ✔\\\"}\"}"
  deliver '{"method":"GET","path":"/missing","query":{"page":"2"}}'
  end_session "$pid"
  code=$status
  echo "$code"
}
"${linux_cli[@]}" login --token fld_demo_token --endpoint "$endpoint" >/dev/null
lout=$(mktemp)
wout=$(mktemp)
for format in text json compact; do
  lcode=$(session linux "$format" "$lout")
  wcode=$(session windows "$format" "$wout")
  expect_eq "listen --format $format: status 0 after Ctrl+C" "0 0" "$lcode $wcode"
  same "listen --format $format: output" "200" 0 0
  if grep -q $'\x1b' "$wout"; then fail "listen --format $format: no colours when redirected"; else
    pass "listen --format $format: no colours when redirected"
  fi
done
# Replay of the answered delivery, from each program's own history.
lid=$(grep -o 'r_[0-9a-f]\{16\}' "$lout" | head -1 || true)
wid=$(grep -o 'r_[0-9a-f]\{16\}' "$wout" | head -1 || true)
for format in text json; do
  set +e
  "${linux_cli[@]}" replay "$lid" --port "$app_port" --format "$format" >"$lout" 2>&1
  lcode=$?
  "${windows_cli[@]}" replay "$wid" --port "$app_port" --format "$format" >"$wout" 2>&1
  wcode=$?
  set -e
  same "replay --format $format" "200" "$lcode" "$wcode"
done
set +e
"${linux_cli[@]}" doctor --port "$app_port" >"$lout" 2>&1
lcode=$?
"${windows_cli[@]}" doctor --port "$app_port" >"$wout" 2>&1
wcode=$?
set -e
same "doctor" "Endpoint reachable" "$lcode" "$wcode"

# The program on a guarded heap (every C++ block on pages of its own, freed
# pages never reused), where a write past a block or into a freed one faults
# at once: a session behaves as the plain build's does, and logins that save
# a new token into a configuration without one all succeed.
guarded="$win/bin/fernloop-cli-guarded.exe"
# shellcheck disable=SC2034 # used by name in session
guarded_cli=(wine "$guarded")
lcode=$(session windows text "$lout")
wcode=$(session guarded text "$wout")
same "on a guarded heap: a listen session as the plain build's" "200" "$lcode" "$wcode"
guarded_logins=0
mkdir -p "$drive_c/$work/guarded"
for _ in $(seq 10); do
  rm -f "$drive_c/$work/guarded/fernloop/config.yaml"
  if run_win "C:\\$work\\guarded" "C:\\$work\\profile" "$(winepath -w "$guarded")" login \
    --token fld_demo_token --endpoint "$endpoint" 2>&1 | grep -q "Login successful"; then
    guarded_logins=$((guarded_logins + 1))
  fi
done
expect_eq "on a guarded heap: logins into a configuration without a token" 10 "$guarded_logins"
# Ctrl+C while a forward is on its way (to an endpoint that answers after a
# minute), and while the relay's handshake is still unanswered.
slow_port=$(free_port)
python3 - "$slow_port" <<'PY' &
import sys, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class Slow(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        time.sleep(60)
    def log_message(self, *args):
        pass
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Slow).serve_forever()
PY
slow_pid=$!
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$slow_port/" && break; sleep 0.1; done
# interrupted <program> <output file> <delivery or -> [listen args...]: a
# listen session interrupted once it waits for requests and has printed
# the delivery, if any, as sent on; prints its status.
interrupted() {
  local -n run="${1}_cli"
  local out=$2 delivery=$3 pid code
  shift 3
  "${run[@]}" listen "$@" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 300); do grep -q "Waiting for requests" "$out" && break; sleep 0.1; done
  if [ "$delivery" != - ]; then
    curl -sf -X POST "$endpoint/_sim/deliveries" -d "$delivery" >/dev/null
    for _ in $(seq 300); do grep -q "Request Target:" "$out" && break; sleep 0.1; done
  fi
  end_session "$pid"
  code=$status
  echo "$code"
}
slow="{\"method\":\"POST\",\"endpoint_url\":\"http://127.0.0.1:$slow_port/slow\",\"path\":\"/slow\",\"body\":\"x\"}"
lcode=$(interrupted linux "$lout" "$slow" --port "$slow_port")
wcode=$(interrupted windows "$wout" "$slow" --port "$slow_port")
same "Ctrl+C during a forward" "context canceled" "$lcode" "$wcode"
curl -sf -X POST "$endpoint/_sim/fault" -d '{"kind":"handshake_stall","ms":60000}' >/dev/null
lcode=$(interrupted linux "$lout" - --port "$slow_port")
wcode=$(interrupted windows "$wout" - --port "$slow_port")
curl -sf -X POST "$endpoint/_sim/fault" -d '{"kind":"handshake_stall","ms":0}' >/dev/null
same "Ctrl+C while the relay's handshake is unanswered" "Session closed. Goodbye." "$lcode" "$wcode"

# A second Ctrl+C while the session's closing call hangs ends the program at
# once: no farewell, and the status of a process ended by Ctrl+C
# (STATUS_CONTROL_C_EXIT, whose low byte Wine passes on). Left alone, the
# program would say goodbye with status 0 once the call's limit passed.
"${windows_cli[@]}" listen --port "$slow_port" >"$wout" 2>&1 &
listen_pid=$!
for _ in $(seq 300); do grep -q "Waiting for requests" "$wout" && break; sleep 0.1; done
curl -sf -X POST "$endpoint/_sim/fault" -d '{"kind":"api_stall","route":"close","ms":60000}' >/dev/null
kill -INT "$listen_pid"
sleep 2
interrupt "$listen_pid"
listen_pid=
curl -sf -X POST "$endpoint/_sim/fault" -d '{"kind":"api_stall","route":"close","ms":0}' >/dev/null
if [ "$status" = 58 ] && ! grep -q "Goodbye" "$wout"; then
  pass "a second Ctrl+C ends the program at once"
else
  fail "a second Ctrl+C ends the program at once (status $status)"
  tail -5 "$wout"
fi
kill "$slow_pid"
slow_pid=

# HTTPS targets through the Windows TLS stack: a certificate from a CA given
# with --cacert, one naming another host, the same without the CA, and
# --insecure. The failures name their reason as on Linux.
tls_dir=$(mktemp -d)
(
  cd "$tls_dir"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=fltest CA"
  for name in good:IP:127.0.0.1 other:DNS:other.invalid; do
    openssl req -newkey rsa:2048 -nodes -keyout "${name%%:*}.key" -out "${name%%:*}.csr" -subj "/CN=fltest"
    printf 'subjectAltName=%s\n' "${name#*:}" >"${name%%:*}.ext"
    openssl x509 -req -in "${name%%:*}.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile "${name%%:*}.ext" -out "${name%%:*}.pem"
  done
) >/dev/null 2>&1
tls_ports=()
tls_pids=()
for name in good other; do
  port=$(free_port)
  python3 - "$port" "$tls_dir/$name.pem" "$tls_dir/$name.key" <<'PY' &
import ssl, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class Answer(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        body = b'{"tls":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Answer)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
  tls_pids+=($!)
  tls_ports+=("$port")
  for _ in $(seq 300); do curl -sk -o /dev/null "https://127.0.0.1:$port/" && break; sleep 0.1; done
done
cp "$tls_dir/ca.pem" "$drive_c/$work/ca.pem"
# tls_session <program> <output file> [listen args...]: a session with one
# delivery to each HTTPS target, ended by Ctrl+C.
tls_session() {
  local -n run="${1}_cli"
  local out=$2 pid
  shift 2
  "${run[@]}" listen --port "$app_port" "$@" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 300); do grep -q "Waiting for requests" "$out" && break; sleep 0.1; done
  for port in "${tls_ports[@]}"; do
    deliver "{\"method\":\"POST\",\"endpoint_url\":\"https://127.0.0.1:$port/tls\",\"path\":\"/tls\",\"body\":\"x\"}"
  done
  end_session "$pid"
}
tls_session linux "$lout" --cacert "$tls_dir/ca.pem"
tls_session windows "$wout" --cacert "C:\\$work\\ca.pem"
same "HTTPS targets with --cacert: trusted, and another host refused" "200 OK" 0 0
if ! grep -q "no alternative certificate subject name matches target host name '127.0.0.1'" "$wout"; then
  fail "HTTPS targets with --cacert: the other host's failure names the reason"
fi
tls_session linux "$lout"
tls_session windows "$wout"
same "HTTPS targets without the CA: refused" "unable to get local issuer certificate" 0 0
tls_session linux "$lout" --insecure
tls_session windows "$wout" --insecure
same "HTTPS targets with --insecure" "200 OK" 0 0
# A gateway whose certificate no trusted CA signed: login is refused and
# says why, as on Linux. The endpoint is kept in a configuration of its own.
tls_home=$(mktemp -d)
gateway="https://127.0.0.1:${tls_ports[0]}"
set +e
env HOME="$tls_home" APPDATA="$tls_home" "$linux/bin/fernloop-cli" login --token fld_demo_token \
  --endpoint "$gateway" >"$lout" 2>&1
lcode=$?
run_cli "C:\\$work\\tlsappdata" "C:\\$work\\profile" login --token fld_demo_token \
  --endpoint "$gateway" >"$wout" 2>&1
wcode=$?
set -e
same "a gateway with an untrusted certificate: login refused" "unable to get local issuer certificate" \
  "$lcode" "$wcode"
rm -rf "$tls_home"
kill "${tls_pids[@]}"
tls_pids=()
rm -rf "$tls_dir"

# A configuration the reader refuses: the same error and status, and the
# file is left as it was.
wconfig="$win_config_dir/config.yaml"
malformed=$'endpoint: http://127.0.0.1:1\ntoken: [unclosed\n'
for cfg in "$linux_home/fernloop/config.yaml" "$wconfig"; do printf '%s' "$malformed" >"$cfg"; done
set +e
"${linux_cli[@]}" status >"$lout" 2>&1
lcode=$?
"${windows_cli[@]}" status >"$wout" 2>&1
wcode=$?
set -e
same "a malformed configuration is refused" "yaml: error at line 3, column 1" "$lcode" "$wcode"
if [ "$(cat "$wconfig"; echo .)" = "$malformed." ]; then
  pass "a malformed configuration is left as it was"
else
  fail "a malformed configuration is left as it was"
fi
case $lcode in 0) fail "a malformed configuration fails the command" ;; esac
kill "$app_pid"
app_pid=
rm -rf "$linux_home" "$lout" "$wout" "$win_config_dir"

kill "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=

# The Windows simulator serves the Windows program, and Ctrl+C stops it.
wsim_out=$(mktemp)
wine "$win/bin/fernloop-gateway-sim.exe" --listen 127.0.0.1:0 >"$wsim_out" 2>&1 &
wsim_pid=$!
for _ in $(seq 300); do grep -q listening "$wsim_out" && break; sleep 0.1; done
wendpoint=$(grep -o 'http://127.0.0.1:[0-9]*' "$wsim_out")
got=$(run_cli "C:\\$work\\appdata" "C:\\$work\\profile" login --token fld_demo_token --endpoint "$wendpoint")
interrupt "$wsim_pid"
code=$status
wsim_pid=
case $got in
  *"Login successful."*)
    if [ "$code" -eq 0 ] && grep -q "^stopped" "$wsim_out"; then
      pass "the Windows simulator serves a login and stops on Ctrl+C"
    else
      fail "the Windows simulator stops on Ctrl+C (status $code)"
    fi ;;
  *) fail "the Windows simulator serves a login"; printf '%s\n' "$got"; cat "$wsim_out" ;;
esac
rm -f "$wsim_out"

# Started by the desktop shell (a parent named exactly explorer.exe): the
# advice on the error stream, a 5-second wait, status 1, nothing else.
cp "$win/bin/fl-launcher.exe" "$drive_c/$work/explorer.exe"
cp "$win/bin/fl-launcher.exe" "$drive_c/$work/explorer2.exe"
guard_out=$(mktemp)
start=$(date +%s)
set +e
guard_err=$(wine "C:\\$work\\explorer.exe" "$(winepath -w "$cli")" version 2>&1 >"$guard_out")
code=$?
set -e
took=$(($(date +%s) - start))
want=$'This is a command line tool.\n\nYou need to open cmd.exe and run it from there.'
if [ "$guard_err" = "$want" ] && [ "$code" -eq 1 ] && [ ! -s "$guard_out" ] && [ "$took" -ge 5 ]; then
  pass "the desktop-shell guard"
else
  fail "the desktop-shell guard (status $code, ${took}s)"
  printf '%s\n' "$guard_err"
fi
rm -f "$guard_out"
if [ "$(wine "C:\\$work\\explorer2.exe" "$(winepath -w "$cli")" version | head -1)" = "$("$linux/bin/fernloop-cli" version | head -1)" ]; then
  pass "another parent's name runs the command"
else
  fail "another parent's name runs the command"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
