#!/usr/bin/env bash
# Measures `castbridge discover` in a pair of private network namespaces: wall time, CPU time
# and peak RSS with a few receivers answering; the same under a flood of junk and foreign mDNS
# datagrams from the responder namespace; and `discover-fcast` while one 60 KB answer (1200
# instances on one host with 1900 A records) arrives 250 times during the browse. Needs root.
# Nothing leaves the namespaces.
#
#   bench/mdns/discover_bench.sh [path/to/castbridge] [runs] [flood datagrams per second] \
#     [sections, any of: few flood crowded]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/gcc/castbridge}
runs=${2:-5}
rate=${3:-20000}
sections=${4:-few flood crowded}
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
[ -x "$bin" ] || { echo "no castbridge at $bin" >&2; exit 1; }
bin=$(readlink -f "$bin")

p=cbmdns-p-bench-$$
r=cbmdns-r-bench-$$
work=$(mktemp -d /tmp/cbmdns-bench-XXXXXX)
responder_pid=
cleanup() {
  [ -n "$responder_pid" ] && kill "$responder_pid" 2>/dev/null && wait "$responder_pid" 2>/dev/null
  ip netns del "$p" 2>/dev/null || true
  ip netns del "$r" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$p"
ip netns add "$r"
for ns in "$p" "$r"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
done
ip netns exec "$p" ip link add cbv0 type veth peer name cbv1 netns "$r"
ip netns exec "$p" ip addr add 10.77.0.1/24 dev cbv0
ip netns exec "$p" ip -6 addr add fd77::1/64 dev cbv0 nodad
ip netns exec "$r" ip addr add 10.77.0.2/24 dev cbv1
ip netns exec "$r" ip -6 addr add fd77::2/64 dev cbv1 nodad
ip netns exec "$p" ip link set cbv0 up
ip netns exec "$r" ip link set cbv1 up
for _ in $(seq 100); do
  [ "$(ip netns exec "$p" cat /sys/class/net/cbv0/operstate)" = up ] &&
    [ "$(ip netns exec "$r" cat /sys/class/net/cbv1/operstate)" = up ] && break
  sleep 0.05
done

start_responder() {  # scenario, flood rate, [seconds between scripted datagrams]
  rm -f "$work/ready"
  ip netns exec "$r" python3 "$root/tests/mdns/tools/responder.py" --interface cbv1 \
    --scenario "$1" --flood "$2" --gap "${3:-0.25}" --log "$work/queries" --ready "$work/ready" \
    >"$work/responder.out" 2>&1 &
  responder_pid=$!
  for _ in $(seq 100); do [ -s "$work/ready" ] && return; sleep 0.05; done
  echo "responder did not start" >&2; cat "$work/responder.out" >&2; exit 1
}
stop_responder() {
  kill "$responder_pid" 2>/dev/null || true
  wait "$responder_pid" 2>/dev/null || true
  responder_pid=
}

g++ -O2 -o "$work/rusage" "$root/bench/mdns/rusage.cpp"

# Wall time, CPU time (user + system) and peak RSS of one run, from wait4().
measure() {  # label, [mode]
  ip netns exec "$p" ${CB_BENCH_WRAP:-} "$work/rusage" "$bin" "${2:-discover}" >"$work/out" \
    2>"$work/usage"
  echo "$1  $(cat "$work/usage")  listed $(grep -o '"id"' "$work/out" | wc -l)"
}

echo "castbridge: $bin"
has() { case " $sections " in *" $1 "*) return 0;; esac; return 1; }

if has few; then
  echo "== a few receivers (3 receivers, each answering on IPv4 and IPv6)"
  for i in $(seq "$runs"); do
    start_responder few 0
    measure "run $i"
    stop_responder
  done
fi

if has flood; then
  echo "== flood of $rate datagrams/s (junk, truncated, bad labels, foreign answers) plus one receiver"
  for i in $(seq "$runs"); do
    start_responder complete "$rate"
    sleep 0.5
    measure "run $i"
    stop_responder
    sed -n 's/^flood: /       responder /p' "$work/responder.out"
  done
fi

if has crowded; then
  # The kernel drops what does not fit in the socket buffer: "taken" counts the datagrams the
  # program's namespace delivered to a socket during the run, "dropped" those a full buffer lost.
  echo "== one 60 KB answer (1200 FCast instances, one host, 1900 A records) every 10 ms, 250 times"
  for i in $(seq "$runs"); do
    start_responder crowded 0 0.01
    udp() { ip netns exec "$p" awk '/^Udp: [0-9]/ {print $2, $6}' /proc/net/snmp; }
    read -r taken0 dropped0 < <(udp)
    measure "run $i" discover-fcast
    read -r taken1 dropped1 < <(udp)
    stop_responder
    echo "       UDP datagrams taken $((taken1 - taken0)), dropped $((dropped1 - dropped0))"
  done
fi
