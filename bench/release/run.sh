#!/usr/bin/env bash
# The static build beside the dynamic one, in one run:
#   - the no-argument run (usage error): median wall time against /bin/true measured the same
#     way, and peak RSS;
#   - a relay under 300-byte traffic in both directions: peak RSS of the relay process;
#   - process start to the challenge frame at the fake receiver on loopback (median);
#   - where that time goes: the TLS library's set-up in a fresh process, step by step.
# Two Release trees with the benchmarks: build/bench-dynamic and build/bench-static
# (-DCB_STATIC=ON, the release's link). Measures only; it asserts nothing.
#   bench/release/run.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-1000}
"$root/scripts/deps"
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6

declare -A dir=([dynamic]=$root/build/bench-dynamic [static]=$root/build/bench-static)
for kind in dynamic static; do
  flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++)
  [ $kind = static ] && flags+=(-DCB_STATIC=ON)
  cmake -S "$root" -B "${dir[$kind]}" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "${dir[$kind]}" -j "$jobs" --target castbridge castbridge-testroots \
    connection_relay_bench release_spawn_bench release_tls_setup >/dev/null
done
dyn=${dir[dynamic]} sta=${dir[static]}

echo "== sizes"
for kind in dynamic static; do
  printf '%-8s %10d bytes  %s\n' $kind "$(stat -c %s "${dir[$kind]}/castbridge")" "$(file -b "${dir[$kind]}/castbridge" | cut -d, -f1-2)"
done

echo
echo "== no-argument run, $runs runs each, taking turns (target: static <= 1.3 x /bin/true, <= 2048 KiB)"
"$dyn/bench/release/release_spawn_bench" "$runs" /bin/true :: "$dyn/castbridge" :: "$sta/castbridge"

echo
echo "== relay: 300-byte traffic, start to challenge (target: static <= 6144 KiB, <= 3 ms median)"
declare -A json
for kind in dynamic static; do
  json[$kind]=$(mktemp)
  "${dir[$kind]}/bench/connection/connection_relay_bench" \
    --benchmark_filter='ReceiverToHost|HostToReceiver|StartToChallenge' \
    --benchmark_format=json 2>/dev/null >"${json[$kind]}"
done
python3 - "${json[dynamic]}" "${json[static]}" <<'PY'
import json, sys
runs = [{b["name"]: b for b in json.load(open(p))["benchmarks"]} for p in sys.argv[1:]]
rows = [
    ("receiver to host: peak RSS KiB", "ReceiverToHost/iterations:1/real_time", "peak_rss_KiB", "%.0f"),
    ("receiver to host: events/s", "ReceiverToHost/iterations:1/real_time", "relay_event_per_s", "%.0f"),
    ("host to receiver: peak RSS KiB", "HostToReceiver/iterations:1/real_time", "peak_rss_KiB", "%.0f"),
    ("host to receiver: frames/s", "HostToReceiver/iterations:1/real_time", "relay_frame_per_s", "%.0f"),
    ("start to challenge, castbridge: median ms", "StartToChallenge/0/iterations:30/real_time", "median_ms", "%.2f"),
    ("start to challenge, castbridge: max ms", "StartToChallenge/0/iterations:30/real_time", "max_ms", "%.2f"),
    ("start to challenge, testroots: median ms", "StartToChallenge/1/iterations:30/real_time", "median_ms", "%.2f"),
]
print("%-44s %12s %12s" % ("", "dynamic", "static"))
for label, name, counter, fmt in rows:
    cells = [fmt % r[name][counter] if name in r and counter in r[name] else "-" for r in runs]
    print("%-44s %12s %12s" % (label, *cells))
PY
rm -f "${json[dynamic]}" "${json[static]}"

echo
echo "== TLS in a fresh process, median of 50 runs, us (bench/release/tls_setup.cpp)"
printf "%-8s%10s%10s%10s%10s%10s%10s\n" "" init ctx hello server client ctx_again
for kind in dynamic static; do
  for _ in $(seq 50); do "${dir[$kind]}/bench/release/release_tls_setup"; done |
    python3 -c '
import statistics, sys
cols = list(zip(*[map(float, l.split()) for l in sys.stdin]))
print("%-8s" % sys.argv[1] + "".join("%10.0f" % statistics.median(c) for c in cols))' $kind
done
