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
times = []
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times.append(time.perf_counter() - t)
print("median wall time: %.3f ms over %d runs (spawn included)" % (statistics.median(times) * 1e3, runs))
PY
/usr/bin/time -v "$bin" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {printf "peak RSS: %d KiB\n", $2}'
