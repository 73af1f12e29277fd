#!/usr/bin/env bash
# The relay beside the raw TLS pump (bench/connection/tls_pump.c) on the same loopback traffic,
# in one run of a Release build: 300-byte payloads each way (they take turns, five rounds
# each; medians), the relay's peak RSS, a 1 MiB frame and a 1 MiB line at once, and a flood of
# 20000 PINGs. Targets: receiver to host >= 1.0 x the pump, host to receiver >= 0.9 x,
# peak RSS <= 8192 KiB during the traffic and <= 16384 KiB with the large frame and line.
# Measures only; it asserts nothing.
#   bench/connection/run.sh [BUILD_DIR]   (default build/bench-dynamic, shared with bench/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$root/build/bench-dynamic}
"$root/scripts/deps"
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ >/dev/null
cmake --build "$dir" -j "$jobs" --target castbridge castbridge-testroots tls_pump connection_relay_bench >/dev/null
out=$(mktemp)
"$dir/bench/connection/connection_relay_bench" \
  --benchmark_filter='ReceiverToHost|HostToReceiver|PingFlood|LargestFrameAndLine' \
  --benchmark_format=json 2>/dev/null >"$out"
python3 - "$out" <<'PY'
import json, sys
b = {x["name"].split("/")[0]: x for x in json.load(open(sys.argv[1]))["benchmarks"]}
def get(name, counter):
    return b.get(name, {}).get(counter, float("nan"))
print("%-26s %12s %12s %8s %8s %14s" % ("", "pump", "relay", "ratio", "min", "relay RSS KiB"))
for name, unit, target in (("ReceiverToHost", "event", 1.0), ("HostToReceiver", "frame", 0.9)):
    print("%-26s %12.0f %12.0f %8.2f %8.2f %14.0f   (target ratio >= %.1f; %s/s)" % (
        name, get(name, "pump_%s_per_s" % unit), get(name, "relay_%s_per_s" % unit),
        get(name, "ratio"), get(name, "ratio_min"), get(name, "peak_rss_KiB"), target, unit + "s"))
print("%-26s relay CPU per event %.2f us, per frame %.2f us" % (
    "", get("ReceiverToHost", "relay_cpu_us_per_event"), get("HostToReceiver", "relay_cpu_us_per_frame")))
print("1 MiB frame + 1 MiB line: peak RSS %.0f KiB (target <= 16384)" % get("LargestFrameAndLine", "peak_rss_KiB"))
print("PING flood: %d PINGs answered, %d events, %.0f PINGs/s, RSS after 1000 %.0f KiB, after 20000 %.0f KiB, peak %.0f KiB" % (
    get("PingFlood", "pongs"), get("PingFlood", "events"), get("PingFlood", "pings_per_s"),
    get("PingFlood", "rss_after_1000_KiB"), get("PingFlood", "rss_after_20000_KiB"), get("PingFlood", "peak_rss_KiB")))
for x in b.values():
    if x.get("error_occurred"):
        print("FAILED %s: %s" % (x["name"], x.get("error_message")))
PY
rm -f "$out"
