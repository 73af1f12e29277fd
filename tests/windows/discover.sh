#!/usr/bin/env bash
# The discovery modes of a Windows executable under Wine, end to end: the program in one
# network namespace, avahi-daemon (the discovery tests' configuration and services) in another,
# joined by a veth pair; then the failure without a multicast interface.
#   tests/windows/discover.sh EXE WINEPREFIX
# EXE is castbridge.exe or castbridge-discover.exe. Needs root. A wineserver is started inside
# each program namespace (one started outside would list the outer interfaces to the program)
# and stopped with it; the prefix must have no wineserver running when this starts.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# Wine takes an absolute prefix only.
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
export WINEPREFIX=$(cd "$2" && pwd) WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${CB_WINE:-/usr/lib/wine/wine64}
wineserver=${CB_WINESERVER:-/usr/lib/wine/wineserver}
tag=cbw$$
prog=$tag-p
resp=$tag-r
work=$(mktemp -d "/tmp/$tag.XXXXXX")
avahi_pid=""
passed=0
failed=0

cleanup() {
  [ -z "$avahi_pid" ] || kill "$avahi_pid" 2>/dev/null || true
  ip netns exec "$prog" env WINEPREFIX="$WINEPREFIX" "$wineserver" -k >/dev/null 2>&1 || true
  ip netns del "$prog" 2>/dev/null || true
  ip netns del "$resp" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

in_prog() { ip netns exec "$prog" "$@"; }
in_resp() { ip netns exec "$resp" "$@"; }

# Runs the program in the program namespace: stdout, stderr and status into $work/out, err, status.
run_program() {
  set +e
  in_prog "$wine" "$exe" "$@" <&- >"$work/out" 2>"$work/err"
  echo $? >"$work/status"
  set -e
}

expect() {  # name, expected stdout, expected stderr, expected status
  local out err status
  out=$(cat "$work/out"; echo x)
  err=$(cat "$work/err"; echo x)
  status=$(cat "$work/status")
  if [ "$out" = "$2"$'\n'x ] && [ "$err" = "$3${3:+$'\n'}x" ] && [ "$status" = "$4" ]; then
    passed=$((passed + 1))
    echo "ok: $1"
  else
    failed=$((failed + 1))
    echo "FAILED: $1"
    echo "  stdout: $(cat "$work/out")"
    echo "  stderr: $(cat "$work/err")"
    echo "  status: $status (expected $4)"
  fi
}

# The program namespace's wineserver, started there with its streams on /dev/null (an
# inherited pipe would stay open for as long as it runs); the first run starts Wine's services.
start_wine() {
  in_prog env WINEPREFIX="$WINEPREFIX" "$wineserver" -p </dev/null >/dev/null 2>&1
  in_prog "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
}
stop_wine() {
  in_prog env WINEPREFIX="$WINEPREFIX" "$wineserver" -k >/dev/null 2>&1 || true
  in_prog env WINEPREFIX="$WINEPREFIX" "$wineserver" -w >/dev/null 2>&1 || true
}

netns_pair() {  # [MTU of the program's end]
  local mtu=${1:-1500}
  ip netns add "$prog"
  ip netns add "$resp"
  for ns in "$prog" "$resp"; do
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  done
  in_prog ip link add cbv0 index 7 address 02:00:00:00:07:01 mtu "$mtu" type veth peer name cbv1 \
    netns "$resp" address 02:00:00:00:07:02
  in_prog ip addr add 10.77.0.1/24 dev cbv0
  [ "$mtu" -lt 1280 ] || in_prog ip -6 addr add fd77::1/64 dev cbv0 nodad
  in_resp ip addr add 10.77.0.2/24 dev cbv1
  in_resp ip -6 addr add fd77::2/64 dev cbv1 nodad
  in_prog ip link set cbv0 up
  in_resp ip link set cbv1 up
  for _ in $(seq 50); do
    [ "$(in_prog cat /sys/class/net/cbv0/operstate)" = up ] &&
      [ "$(in_resp cat /sys/class/net/cbv1/operstate)" = up ] && return 0
    sleep 0.1
  done
  echo "veth pair did not come up" >&2
  return 1
}

echo "-- discovery against avahi-daemon"
netns_pair
avahi=$root/tests/mdns/avahi
cp "$avahi/avahi-daemon.conf" "$work/avahi-daemon.conf"
# Started directly (ip netns exec and sh both exec), so that $! is the daemon itself.
ip netns exec "$resp" sh -c "mount -t tmpfs tmpfs /run && mount --bind '$avahi/services' /etc/avahi/services &&
  exec avahi-daemon -f '$work/avahi-daemon.conf' --no-drop-root --no-chroot --no-rlimits --no-proc-title --debug" \
  </dev/null >"$work/avahi.log" 2>&1 &
avahi_pid=$!
start_wine
for _ in $(seq 200); do
  grep -q '"Living Room TV" (/etc/avahi/services/googlecast.service) successfully established' "$work/avahi.log" &&
    grep -q '"Kitchen Speaker" (/etc/avahi/services/fcast.service) successfully established' "$work/avahi.log" && break
  sleep 0.1
done
# avahi announces again about 1 s and 3.3 s after establishing and leaves a query right after
# an announcement unanswered: browse after those.
sleep 4.5
run_program discover
expect "discover lists the avahi service" \
  '[{"id":"0123456789abcdef","name":"Living Room TV","address":"10.77.0.2","port":8009}]' "" 0
run_program discover-fcast
expect "discover-fcast lists the avahi service" \
  '[{"id":"Kitchen Speaker","name":"Kitchen Speaker","address":"10.77.0.2","port":46899}]' "" 0
stop_wine
kill "$avahi_pid" 2>/dev/null || true
wait "$avahi_pid" 2>/dev/null || true
avahi_pid=""
ip netns del "$prog"
ip netns del "$resp"

echo "-- discovery without a multicast interface"
# A new namespace's loop-back interface, up, lacks the multicast flag.
ip netns add "$prog"
in_prog ip link set lo up
start_wine
run_program discover
expect "discover fails without a multicast interface" \
  '{"error":"udp4: failed to join any of these interfaces: []","event":"error"}' \
  "udp4: failed to join any of these interfaces: []" 1
stop_wine
ip netns del "$prog"

echo "-- discovery without IPv6 on the only link"
# Below 1280 bytes of MTU the link has no IPv6, so the only interface cannot join ff02::fb.
netns_pair 1000
start_wine
run_program discover
list='[{7 1000 cbv0 02:00:00:00:07:01 up|broadcast|multicast|running}]'
expect "discover fails to join ff02::fb" \
  "{\"error\":\"udp6: failed to join any of these interfaces: $list\",\"event\":\"error\"}" \
  "udp6: failed to join any of these interfaces: $list" 1

echo "-- discovery with the port taken by a socket without address reuse"
# The IPv6 holder takes IPv6 only, as Windows' sockets do by default (a dual-stack one would
# take the IPv4 port from Wine's sockets as well).
for family in AF_INET AF_INET6; do
  case $family in
    AF_INET) address="('0.0.0.0', 5353)" listen="listen udp4 224.0.0.0:5353" ;;
    AF_INET6) address="('::', 5353)" listen="listen udp6 [ff02::]:5353" ;;
  esac
  # Started directly, not through a function, so that $! is the holder itself.
  ip netns exec "$prog" python3 -c "import socket, sys, time
s = socket.socket(socket.$family, socket.SOCK_DGRAM)
if socket.$family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
s.bind($address)
open(sys.argv[1], 'w').close()
time.sleep(60)" "$work/bound" </dev/null >/dev/null 2>"$work/holder.log" &
  holder=$!
  for _ in $(seq 100); do [ -e "$work/bound" ] && break; sleep 0.05; done
  run_program discover
  kill "$holder" 2>/dev/null || cat "$work/holder.log"
  wait "$holder" 2>/dev/null || true
  rm -f "$work/bound"
  # The message after "bind: " is the system's own (Wine's or Windows' wording).
  err=$(cat "$work/err")
  if [[ $err == "$listen: bind: "?* ]]; then
    expect "$family port taken" "{\"error\":\"$err\",\"event\":\"error\"}" "$err" 1
  else
    expect "$family port taken" "" "$listen: bind: ..." 1
  fi
done
stop_wine
ip netns del "$prog"
ip netns del "$resp"

echo "discovery under Wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
