#!/usr/bin/env bash
# Start-up cost of castbridge: median wall time of the usage-error run (spawn, dispatch, error
# event, exit) over N runs, and its peak resident set size.
#   bench/cli/startup.sh [PATH_TO_CASTBRIDGE] [N]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/release/castbridge}
runs=${2:-500}
python3 - "$bin" "$runs" <<'PY'
import statistics, subprocess, sys, time
binary, runs = sys.argv[1], int(sys.argv[2])

def median_ms(argv):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3

# /bin/true shows what spawning alone costs on this machine.
print("median wall time: %.3f ms over %d runs (spawn included; /bin/true: %.3f ms)"
      % (median_ms([binary]), runs, median_ms(["/bin/true"])))
PY
/usr/bin/time -v "$bin" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {printf "peak RSS: %d KiB\n", $2}'
