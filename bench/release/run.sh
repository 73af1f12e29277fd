#!/usr/bin/env bash
# The release build beside the builds it replaces, in one run:
#   dynamic     the development build: the system's OpenSSL 3.0, shared
#   static-3.0  the previous release's link: static, not position-independent, the system's
#               OpenSSL 3.0 archives (-DCB_STATIC=ON -DCB_HARDEN=OFF)
#   release     what scripts/release builds: a hardened static-pie with OpenSSL 3.5 from its
#               pinned source (scripts/openssl)
# and measures:
#   - the executable's size;
#   - the no-argument run (usage error): median wall time against /bin/true measured the same
#     way, and peak RSS;
#   - a relay under 300-byte traffic in both directions: peak RSS of the relay process;
#   - process start to the challenge frame at the fake receiver on loopback (median);
#   - where that time goes: the TLS library's set-up in a fresh process, step by step.
# Then the budgets, for the release: at most 6 MiB; the no-argument run at most 1.3 x /bin/true
# and 2 MiB peak RSS; relay peak RSS at most 6 MiB; start to challenge at most 0.8 x static-3.0.
# The timings vary with the machine's load: the verdicts are printed, and the exit status is 0
# unless a build fails.
#   bench/release/run.sh [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-1000}
"$root/scripts/deps" release
jobs=$(nproc)
[ "$jobs" -le 6 ] || jobs=6

kinds=(dynamic static-3.0 release)
declare -A dir=([dynamic]=$root/build/bench-dynamic [static-3.0]=$root/build/bench-static-3.0
  [release]=$root/build/bench-release)
for kind in "${kinds[@]}"; do
  flags=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++)
  case $kind in
    static-3.0) flags+=(-DCB_STATIC=ON -DCB_HARDEN=OFF) ;;
    release) flags+=(-DCB_STATIC=ON -DCB_OPENSSL_ROOT="$("$root/scripts/openssl" linux-x86_64)") ;;
  esac
  cmake -S "$root" -B "${dir[$kind]}" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "${dir[$kind]}" -j "$jobs" --target castbridge castbridge-testroots \
    connection_relay_bench release_spawn_bench release_tls_setup >/dev/null
done
rel=${dir[release]}
results=$(mktemp)
trap 'rm -f "$results"' EXIT

echo "== sizes"
for kind in "${kinds[@]}"; do
  size=$(stat -c %s "${dir[$kind]}/castbridge")
  printf '%-11s %10d bytes  %s\n' "$kind" "$size" "$(file -b "${dir[$kind]}/castbridge" | cut -d, -f1-2)"
  echo "size $kind $size" >>"$results"
done

echo
echo "== no-argument run, $runs runs each, taking turns"
"$rel/bench/release/release_spawn_bench" "$runs" /bin/true :: "${dir[dynamic]}/castbridge" :: \
  "${dir[static-3.0]}/castbridge" :: "$rel/castbridge" | tee -a "$results"

echo
echo "== relay: 300-byte traffic, start to challenge"
declare -A json
for kind in "${kinds[@]}"; do
  json[$kind]=$(mktemp)
  "${dir[$kind]}/bench/connection/connection_relay_bench" \
    --benchmark_filter='ReceiverToHost|HostToReceiver|StartToChallenge' \
    --benchmark_format=json 2>/dev/null >"${json[$kind]}"
done
python3 - "$results" "${json[dynamic]}" "${json[static-3.0]}" "${json[release]}" <<'PY'
import json, sys
runs = [{b["name"]: b for b in json.load(open(p))["benchmarks"]} for p in sys.argv[2:]]
rows = [
    ("receiver to host: peak RSS KiB", "ReceiverToHost/iterations:1/real_time", "peak_rss_KiB", "%.0f"),
    ("receiver to host: events/s", "ReceiverToHost/iterations:1/real_time", "relay_event_per_s", "%.0f"),
    ("host to receiver: peak RSS KiB", "HostToReceiver/iterations:1/real_time", "peak_rss_KiB", "%.0f"),
    ("host to receiver: frames/s", "HostToReceiver/iterations:1/real_time", "relay_frame_per_s", "%.0f"),
    ("start to challenge, castbridge: median ms", "StartToChallenge/0/iterations:30/real_time", "median_ms", "%.2f"),
    ("start to challenge, castbridge: max ms", "StartToChallenge/0/iterations:30/real_time", "max_ms", "%.2f"),
    ("start to challenge, testroots: median ms", "StartToChallenge/1/iterations:30/real_time", "median_ms", "%.2f"),
]
print("%-44s %12s %12s %12s" % ("", "dynamic", "static-3.0", "release"))
with open(sys.argv[1], "a") as out:
    for label, name, counter, fmt in rows:
        cells = [fmt % r[name][counter] if name in r and counter in r[name] else "-" for r in runs]
        print("%-44s %12s %12s %12s" % (label, *cells))
        out.write("relay %s\t%s\n" % (label, "\t".join(cells)))
PY
rm -f "${json[@]}"

echo
echo "== TLS in a fresh process, median of 50 runs, us (bench/release/tls_setup.cpp)"
printf "%-11s%10s%10s%10s%10s%10s%10s\n" "" init ctx hello server client ctx_again
for kind in "${kinds[@]}"; do
  for _ in $(seq 50); do "${dir[$kind]}/bench/release/release_tls_setup"; done |
    python3 -c '
import statistics, sys
cols = list(zip(*[map(float, l.split()) for l in sys.stdin]))
print("%-11s" % sys.argv[1] + "".join("%10.0f" % statistics.median(c) for c in cols))' "$kind"
done

echo
echo "== budgets of the release build"
python3 - "$results" "$rel/castbridge" "${dir[static-3.0]}/castbridge" <<'PY'
import sys
lines = open(sys.argv[1]).read().splitlines()
size = {l.split()[1]: int(l.split()[2]) for l in lines if l.startswith("size ")}
spawn = {}
for l in lines:
    f = l.split()
    if len(f) >= 5 and f[0] in ("/bin/true", sys.argv[2], sys.argv[3]):
        spawn[f[0]] = (float(f[1]), float(f[3]), int(f[4]))
relay = {}
for l in lines:
    if l.startswith("relay "):
        label, *cells = l[len("relay "):].split("\t")
        relay[label] = cells
def num(s):
    try:
        return float(s)
    except ValueError:
        return float("nan")
challenge = relay.get("start to challenge, castbridge: median ms", ["-"] * 3)
rss = max(num(relay.get("receiver to host: peak RSS KiB", ["-"] * 3)[2]),
          num(relay.get("host to receiver: peak RSS KiB", ["-"] * 3)[2]))
checks = [
    ("executable size", "%.2f MiB" % (size["release"] / 1048576), size["release"] <= 6 * 1048576, "<= 6 MiB"),
    ("no-argument run", "%.2f x /bin/true" % spawn[sys.argv[2]][1], spawn[sys.argv[2]][1] <= 1.3, "<= 1.3 x"),
    ("no-argument peak RSS", "%d KiB" % spawn[sys.argv[2]][2], spawn[sys.argv[2]][2] <= 2048, "<= 2048 KiB"),
    ("relay peak RSS", "%.0f KiB" % rss, rss <= 6144, "<= 6144 KiB"),
    ("start to challenge", "%.2f x static-3.0 (%s ms against %s ms)" %
     (num(challenge[2]) / num(challenge[1]), challenge[2], challenge[1]),
     num(challenge[2]) <= 0.8 * num(challenge[1]), "<= 0.8 x"),
]
for name, value, ok, budget in checks:
    print("%-22s %-44s %-12s %s" % (name, value, budget, "within" if ok else "OVER"))
PY
