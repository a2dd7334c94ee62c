#!/usr/bin/env bash
# What a local request costs as the host's disks grow in number, and how many
# requests zelmird serves when many clients ask at once.
#
#  1. A host of each count of DISKS (2: the primary sdb and its mirror LUN
#     sdc; more: plain disks of their own, all DISK_SIZE sparse images under
#     $BENCH_TMP), all at once, with sdb protected onto sdc.  Measured inside
#     the hosts, which take turns request by request: mirctl disk stat
#     /dev/sdb, mirctl disk stopsync /dev/sdb (a request that acts, refused
#     as "not in syncing" after its disk checks) and mirctl disk list
#     (medians of REPS), and mirctl disk protect after an unprotect (median
#     of PROTECT_REPS).  Ratios to the first count.
#  2. The stress, on a host of STRESS_DISKS disks with sdb protected: THREADS
#     clients for STRESS_S seconds, each running mirctl disk stat, list, sync
#     and stopsync in turn (each its own process, as an administrator's
#     scripts do), while fio writes sdb (4 KiB random writes at queue depth 1).
#     Printed: the requests answered, the connections that zelmird's socket
#     refused (mirctl's "make sure zelmird is running"), the exchanges that
#     failed after the connect, and the mean and the largest time of each kind.
#
# A benchmark, not a test: run it against a RelWithDebInfo build, alone on
# the machine, and compare ratios:
#   scripts/build && bench/disks.sh [BUILD_DIR]
# A quick small run:
#   DISKS="2 16" REPS=5 STRESS_S=10 STRESS_DISKS=16 bench/disks.sh
# PARTS picks parts ("cost,stress").
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-${BUILD:-$ROOT/build}}" && pwd)
BIN=$BUILD/bin
DISKS=${DISKS:-2 64 255}
DISK_SIZE=${DISK_SIZE:-16M}
REPS=${REPS:-20}
PROTECT_REPS=${PROTECT_REPS:-5}
THREADS=${THREADS:-50}
STRESS_S=${STRESS_S:-120}
STRESS_DISKS=${STRESS_DISKS:-64}
PARTS=${PARTS:-cost,stress}
BENCH_TMP=${BENCH_TMP:-/dev/shm}
STAT_REPS=$REPS

for t in "$BIN/simhost" "$BIN/zelmird" "$BIN/mirctl"; do
  [ -x "$t" ] || { echo "missing $t (build first)" >&2; exit 1; }
done
for t in python3 fio; do
  command -v "$t" >/dev/null || { echo "$t is needed" >&2; exit 1; }
done

# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"

# host_of N: a started host of N disks, sdb and the LUN sdc first, zelmird
# running and sdb protected onto sdc; the protect's milliseconds in $PROTECT.
host_of() {
  local n=$1 i args=(--disk "sdb:$DISK_SIZE" --lun "sdc:$DISK_SIZE:$(lun_guid 1)")
  for ((i = 3; i <= n; i++)); do args+=(--disk "$(disk_name $((i - 1))):$DISK_SIZE"); done
  new_host "disks-$n" "${args[@]}"
  start_zelmird
  PROTECT=$(protect_ms sdb sdc)
}

IFS=, read -r -a parts <<<"$PARTS"
want_part() { local p; for p in "${parts[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }

if want_part cost; then
  read -r -a counts <<<"$DISKS"
  declare -A HOST_OF
  declare -A D_PROT D_STAT D_STOP D_LIST
  for n in "${counts[@]}"; do
    say "a host of $n disks ..."
    host_of "$n"
    HOST_OF[$n]=$H
  done
  # The hosts take turns, request by request, so that what else the machine
  # does weighs on every count alike.
  declare -A T_PROT T_STAT T_STOP T_LIST
  for ((r = 0; r < REPS; r++)); do
    for n in "${counts[@]}"; do
      H=${HOST_OF[$n]}
      T_STAT[$n]+=" $(timed_ms mirctl disk stat /dev/sdb)"
      grep -q "GET_STATUS success" "$WORK/out" || { say "stat failed:"; cat "$WORK/out" >&2; exit 1; }
      T_STOP[$n]+=" $(timed_ms mirctl disk stopsync /dev/sdb || true)"
      grep -q "Hmdev not in syncing" "$WORK/out" || { say "stopsync failed:"; cat "$WORK/out" >&2; exit 1; }
      T_LIST[$n]+=" $(timed_ms mirctl disk list)"
      if ((r < PROTECT_REPS)); then
        hx mirctl disk unprotect /dev/sdb >/dev/null
        T_PROT[$n]+=" $(protect_ms sdb sdc)"
      fi
    done
  done
  for n in "${counts[@]}"; do
    # shellcheck disable=SC2086
    D_STAT[$n]=$(median ${T_STAT[$n]})
    # shellcheck disable=SC2086
    D_STOP[$n]=$(median ${T_STOP[$n]})
    # shellcheck disable=SC2086
    D_LIST[$n]=$(median ${T_LIST[$n]})
    # shellcheck disable=SC2086
    D_PROT[$n]=$(median ${T_PROT[$n]})
  done
  for ((i = ${#counts[@]} - 1; i >= 0; i--)); do
    H=${HOST_OF[${counts[$i]}]}
    end_host
  done
  c0=${counts[0]}
  echo
  echo "local requests by the number of disks (ms, medians of $REPS, protect of $PROTECT_REPS; ratios to $c0 disks)"
  head_row "$c0" "${counts[@]}"
  row "mirctl disk protect" D_PROT "$c0" "${counts[@]}"
  row "mirctl disk stat /dev/sdb" D_STAT "$c0" "${counts[@]}"
  row "mirctl disk stopsync /dev/sdb" D_STOP "$c0" "${counts[@]}"
  row "mirctl disk list" D_LIST "$c0" "${counts[@]}"
fi

if want_part stress; then
  say "the stress: $THREADS clients for $STRESS_S s on $STRESS_DISKS disks ..."
  host_of "$STRESS_DISKS"
  hx fio --ioengine=nbd --uri="$(uri sdb)" --name=writer --rw=randwrite --bs=4k --iodepth=1 \
    --size="$DISK_SIZE" --time_based --runtime="$((STRESS_S + 5))" >/dev/null 2>&1 &
  writer=$!
  echo
  echo "the stress: $THREADS clients, $STRESS_S s, $STRESS_DISKS disks, a writer on the primary"
  hx python3 - "$STRESS_S" "$THREADS" /dev/sdb <<'PY'
import subprocess, sys, threading, time
secs, threads, disk = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
kinds = [("stat", ["disk", "stat", disk]), ("list", ["disk", "list"]),
         ("sync", ["disk", "sync", disk]), ("stopsync", ["disk", "stopsync", disk])]
lock = threading.Lock()
took = {k: [] for k, _ in kinds}
refused = failed = 0
end = time.monotonic() + secs

def client(i):
    global refused, failed
    n = i
    while time.monotonic() < end:
        name, args = kinds[n % len(kinds)]
        n += 1
        t = time.monotonic()
        out = subprocess.run(["mirctl"] + args, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT).stdout.decode(errors="replace")
        dt = time.monotonic() - t
        with lock:
            if "make sure zelmird is running" in out:
                refused += 1
            elif "failed in:" in out:
                failed += 1
            else:
                took[name].append(dt)

ts = [threading.Thread(target=client, args=(i,)) for i in range(threads)]
for t in ts: t.start()
for t in ts: t.join()
print("%-36s %10d" % ("requests answered", sum(len(v) for v in took.values())))
print("%-36s %10d" % ("connections refused", refused))
print("%-36s %10d" % ("exchanges failed after the connect", failed))
for name, _ in kinds:
    v = took[name]
    if v:
        print("%-36s %10.3f %10.3f" % (name + " s, mean and largest", sum(v) / len(v), max(v)))
PY
  wait "$writer" || true
  end_host
fi
