#!/usr/bin/env bash
# How the system's costs grow with a disk's size, with the number of
# protections and with the number of disks a host has, each on simulated
# hosts whose images are sparse files under $BENCH_TMP (/dev/shm: memory).
#
#  1. One protection at each size of SIZES (1 GiB to 256 TiB): the primary
#     (sdb), its mirror LUN (sdc) and an unprotected disk (sdd), all of that
#     size, added with simctl after the host starts.  Measured: the protect
#     (mirctl disk protect), a status request (mirctl disk stat, median of
#     STAT_REPS), fio's nbd engine on the unprotected disk and on the primary
#     (4 KiB random writes at queue depth 1, 1 MiB writes at queue depth 4,
#     over the first SPAN of the disk, so every size writes the same range;
#     before Initialize: every write is marked and cloned all the same),
#     Initialize (mirctl disk sync, answered once the module has marked the
#     disk), a status request made while Initialize runs, and the resident
#     memory of the host's simkernel before the protect, after the writes and
#     during the copy (which is then stopped).  Ratios to the first size and
#     protected to unprotected.
#  2. COUNTS protections of COUNT_SIZE disks: all primaries written at once,
#     one fio job each, unprotected (before any protect) and protected (after
#     every copy has ended); each protect's time; mirctl disk statall; the
#     status pass of zelmird (read from its debug log: the gap between two
#     passes less its 10 s period, PASSES of them); simkernel's memory before
#     the protects, after the copies and after the writes.  Ratios to 16
#     protections (or the first count) and protected to unprotected.
#  3. qorcd on hosts of AGENT_DISKS unsigned plain disks: its first start
#     (from the launch until a GET_CLIENT_INFO sent once its port listens is
#     answered, the signing of every disk included), the same after a restart
#     (every disk signed by then), and GET_CLIENT_INFO alone (median of
#     STAT_REPS).  Ratios to the first count.
#
# A benchmark, not a test: run it against a RelWithDebInfo build, alone on
# the machine, and compare ratios rather than absolute figures:
#   scripts/build && bench/scale.sh [BUILD_DIR]
# Everything is settable; a quick small run:
#   SIZES="1G 16T" COUNTS="1 16" AGENT_DISKS="8 64" RUNTIME=3 RAMP=1 \
#   SPAN=256M COUNT_SIZE=16M PASSES=1 bench/scale.sh
# SIZES take K, M, G, T (at most 1024T); PARTS picks parts ("size,count,agent").
# The count part keeps 2 x COUNT x COUNT_SIZE in BENCH_TMP (16 GiB at 127
# protections of 64M), the size part 3 x SPAN.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-${BUILD:-$ROOT/build}}" && pwd)
BIN=$BUILD/bin
QORSERVER=$BUILD/tests/qorserver   # a test program: the tests' managing server
SIZES=${SIZES:-1G 1T 16T 64T 256T}
COUNTS=${COUNTS:-1 16 64 127}
AGENT_DISKS=${AGENT_DISKS:-8 64 255}
PARTS=${PARTS:-size,count,agent}
RUNTIME=${RUNTIME:-10}
RAMP=${RAMP:-2}
REPS=${REPS:-1}
SPAN=${SPAN:-1G}
COUNT_SIZE=${COUNT_SIZE:-64M}
STAT_REPS=${STAT_REPS:-5}
PASSES=${PASSES:-2}
BENCH_TMP=${BENCH_TMP:-/dev/shm}
CLIENT_PORT=59190
WORKD_PERIOD_S=10   # zelmird's status pass period

for t in "$BIN/simhost" "$BIN/zelmird" "$BIN/mirctl" "$QORSERVER"; do
  [ -x "$t" ] || { echo "missing $t (build first)" >&2; exit 1; }
done
for t in python3 fio fallocate; do
  command -v "$t" >/dev/null || { echo "$t is needed" >&2; exit 1; }
done

# shellcheck source=bench/lib.sh
. "$ROOT/bench/lib.sh"

# Writes first put the pages under the images: a write into a hole of a
# sparse image would cost more than one into a written page.
prefill() {
  local disk
  for disk in "$@"; do fallocate -o 0 -l "$FILL" "$H/disks/$disk.img"; done
}

# fio's JSON on stdin -> "MBps IOPS", summed over its jobs.
fio_sum() {
  python3 -c "import json,sys;t=sys.stdin.read();j=[x['write'] for x in json.loads(t[t.index('{'):])['jobs']];print('%.1f %.0f'%(sum(x['bw_bytes'] for x in j)/1e6,sum(x['iops'] for x in j)))"
}

# fio_run RW BS QD SIZE DISK...: one job per disk, at once -> "MBps IOPS" in all.
fio_run() {
  local rw=$1 bs=$2 qd=$3 size=$4 d jobs=()
  shift 4
  for d in "$@"; do jobs+=(--name="$d" --uri="$(uri "$d")"); done
  hx fio --ioengine=nbd --rw="$rw" --bs="$bs" --iodepth="$qd" --size="$size" --time_based \
    --runtime="$RUNTIME" --ramp_time="$RAMP" --randrepeat=0 --output-format=json "${jobs[@]}" \
    2>/dev/null | fio_sum
}

# fio_pair RW BS QD SIZE PLAIN PROT -> "plain_IOPS plain_MBps prot_IOPS prot_MBps",
# the medians of REPS runs that alternate the two.
fio_pair() {
  local r a b pm=() pi=() qm=() qi=()
  for ((r = 0; r < REPS; r++)); do
    read -r a b < <(fio_run "$1" "$2" "$3" "$4" "$5"); pm+=("$a"); pi+=("$b")
    read -r a b < <(fio_run "$1" "$2" "$3" "$4" "$6"); qm+=("$a"); qi+=("$b")
  done
  echo "$(median "${pi[@]}") $(median "${pm[@]}") $(median "${qi[@]}") $(median "${qm[@]}")"
}

# Seconds until NUM lines "status pass N done" have been added to the host's
# log, as this side sees them arrive -> the passes' times (the gaps less the
# period), one a line.
status_pass_ms() {
  python3 - "$H/upper/var/log/messages" "$1" "$WORKD_PERIOD_S" <<'PY'
import os, re, sys, time
path, want, period = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
pos = os.path.getsize(path) if os.path.exists(path) else 0
seen, buf, limit = [], '', time.time() + (want + 2) * (period + 60)
while len(seen) < want + 1 and time.time() < limit:
    with open(path) as f:
        f.seek(pos)
        chunk = f.read()
        pos = f.tell()
    now = time.time()
    buf += chunk
    *lines, buf = buf.split('\n')
    seen += [now for l in lines if re.search(r'status pass \d+ done', l)]
    time.sleep(0.005)
for a, b in zip(seen, seen[1:]):
    print('%.1f' % ((b - a - period) * 1000))
PY
}

wait_synced() {
  local n=$1 i
  for ((i = 0; i < 1200; i++)); do
    [ "$(hx mirctl disk statall | grep -c 'Sync Status:.*Sync Finished')" -ge "$n" ] && return 0
    sleep 0.5
  done
  say "the copies did not end"
  exit 1
}

IFS=, read -r -a parts <<<"$PARTS"
want_part() { local p; for p in "${parts[@]}"; do [ "$p" = "$1" ] && return 0; done; return 1; }

# --- 1. one protection, growing sizes ---------------------------------------
if want_part size; then
  read -r -a sizes <<<"$SIZES"
  span=$(bytes_of "$SPAN")
  declare -A S_PROT S_STAT S_P4 S_U4 S_P1M S_U1M S_INIT S_ISTAT S_RSS0 S_RSS1 S_RSS2
  for s in "${sizes[@]}"; do
    say "one protection of $s ..."
    b=$(bytes_of "$s")
    new_host "size-$s"
    hx simctl disk add sdb "$b" >/dev/null
    hx simctl disk add sdc "$b" --lun "$(lun_guid 1)" >/dev/null
    hx simctl disk add sdd "$b" >/dev/null
    FILL=$((span < b ? span : b))
    prefill sdb sdc sdd
    start_zelmird
    S_RSS0[$s]=$(rss_mib)
    S_PROT[$s]=$(protect_ms sdb sdc)
    S_STAT[$s]=$(stat_ms stat /dev/sdb)
    read -r "S_U4[$s]" _ "S_P4[$s]" _ < <(fio_pair randwrite 4k 1 "$FILL" sdd sdb)
    read -r _ "S_U1M[$s]" _ "S_P1M[$s]" < <(fio_pair write 1M 4 "$FILL" sdd sdb)
    S_RSS1[$s]=$(rss_mib)
    # Initialize, and a status request while it runs.
    TIMED_OUT=$WORK/out.init timed_ms mirctl disk sync /dev/sdb >"$WORK/init" &
    init=$!
    sleep 0.2
    S_ISTAT[$s]=$(timed_ms mirctl disk stat /dev/sdb)
    wait "$init"
    S_INIT[$s]=$(cat "$WORK/init")
    S_RSS2[$s]=$(rss_mib)
    hx mirctl disk stopsync /dev/sdb >/dev/null || true
    end_host
  done
  b0=${sizes[0]}
  echo
  echo "one protection by disk size (fio over the first $SPAN; ratios to $b0; p/u protected to unprotected)"
  head_row "$b0" "${sizes[@]}"
  row "4k qd1 unprotected IOPS" S_U4 "$b0" "${sizes[@]}"
  row "4k qd1 protected IOPS" S_P4 "$b0" "${sizes[@]}"
  row "1M qd4 unprotected MB/s" S_U1M "$b0" "${sizes[@]}"
  row "1M qd4 protected MB/s" S_P1M "$b0" "${sizes[@]}"
  row "protect ms" S_PROT "$b0" "${sizes[@]}"
  row "Initialize ms" S_INIT "$b0" "${sizes[@]}"
  row "status request ms" S_STAT "$b0" "${sizes[@]}"
  row "status request during Initialize ms" S_ISTAT "$b0" "${sizes[@]}"
  row "simkernel RSS MiB, before protect" S_RSS0 "$b0" "${sizes[@]}"
  row "simkernel RSS MiB, after writes" S_RSS1 "$b0" "${sizes[@]}"
  row "simkernel RSS MiB, during copy" S_RSS2 "$b0" "${sizes[@]}"
  printf '%-36s' "4k qd1 p/u"
  for s in "${sizes[@]}"; do printf ' %10s %6s' "$(ratio "${S_P4[$s]}" "${S_U4[$s]}")" ""; done
  echo
  printf '%-36s' "1M qd4 p/u"
  for s in "${sizes[@]}"; do printf ' %10s %6s' "$(ratio "${S_P1M[$s]}" "${S_U1M[$s]}")" ""; done
  echo
fi

# --- 2. growing numbers of protections --------------------------------------
if want_part count; then
  read -r -a counts <<<"$COUNTS"
  FILL=$(bytes_of "$COUNT_SIZE")
  declare -A C_PMEAN C_PLAST C_PTOTAL C_U4 C_P4 C_U1M C_P1M C_STATALL C_PASS C_RSS0 C_RSS1 C_RSS2
  for n in "${counts[@]}"; do
    say "$n protections ..."
    args=() prim=() mirr=()
    for ((i = 0; i < n; i++)); do
      p=$(disk_name "$i"); m=$(disk_name $((n + i)))
      prim+=("$p"); mirr+=("$m")
      args+=(--disk "$p:$COUNT_SIZE" --lun "$m:$COUNT_SIZE:$(lun_guid $((i + 1)))")
    done
    new_host "count-$n" "${args[@]}"
    prefill "${prim[@]}"
    start_zelmird
    read -r _ "C_U4[$n]" < <(fio_run randwrite 4k 1 "$COUNT_SIZE" "${prim[@]}")
    read -r "C_U1M[$n]" _ < <(fio_run write 1M 4 "$COUNT_SIZE" "${prim[@]}")
    C_RSS0[$n]=$(rss_mib)
    t=()
    for ((i = 0; i < n; i++)); do t+=("$(protect_ms "${prim[$i]}" "${mirr[$i]}")"); done
    C_PMEAN[$n]=$(mean "${t[@]}")
    C_PLAST[$n]=${t[-1]}
    C_PTOTAL[$n]=$(python3 -c "import sys;print('%.3f'%(sum(map(float,sys.argv[1:]))/1000))" "${t[@]}")
    for ((i = 0; i < n; i++)); do hx mirctl disk sync "/dev/${prim[$i]}" >/dev/null; done
    wait_synced "$n"
    C_RSS1[$n]=$(rss_mib)
    read -r _ "C_P4[$n]" < <(fio_run randwrite 4k 1 "$COUNT_SIZE" "${prim[@]}")
    read -r "C_P1M[$n]" _ < <(fio_run write 1M 4 "$COUNT_SIZE" "${prim[@]}")
    C_RSS2[$n]=$(rss_mib)
    C_STATALL[$n]=$(stat_ms statall)
    if [ "$PASSES" -gt 0 ]; then
      hx mirctl zelmird debugon >/dev/null
      # shellcheck disable=SC2046
      C_PASS[$n]=$(median $(status_pass_ms "$PASSES"))
      hx mirctl zelmird debugoff >/dev/null
    else
      C_PASS[$n]=-
    fi
    end_host
  done
  c0=${counts[0]}
  for n in "${counts[@]}"; do [ "$n" = 16 ] && c0=16; done
  echo
  echo "protections of $COUNT_SIZE disks, all written at once (ratios to $c0 protections)"
  head_row "$c0" "${counts[@]}"
  declare -A C_R4 C_R1M
  for n in "${counts[@]}"; do
    C_R4[$n]=$(ratio "${C_P4[$n]}" "${C_U4[$n]}")
    C_R1M[$n]=$(ratio "${C_P1M[$n]}" "${C_U1M[$n]}")
  done
  row "4k qd1 unprotected IOPS, all" C_U4 "$c0" "${counts[@]}"
  row "4k qd1 protected IOPS, all" C_P4 "$c0" "${counts[@]}"
  row "4k qd1 protected/unprotected" C_R4 "$c0" "${counts[@]}"
  row "1M qd4 unprotected MB/s, all" C_U1M "$c0" "${counts[@]}"
  row "1M qd4 protected MB/s, all" C_P1M "$c0" "${counts[@]}"
  row "1M qd4 protected/unprotected" C_R1M "$c0" "${counts[@]}"
  row "protect ms, mean" C_PMEAN "$c0" "${counts[@]}"
  row "protect ms, the last" C_PLAST "$c0" "${counts[@]}"
  row "protects, s in all" C_PTOTAL "$c0" "${counts[@]}"
  row "statall ms" C_STATALL "$c0" "${counts[@]}"
  row "status pass ms" C_PASS "$c0" "${counts[@]}"
  row "simkernel RSS MiB, before protects" C_RSS0 "$c0" "${counts[@]}"
  row "simkernel RSS MiB, after copies" C_RSS1 "$c0" "${counts[@]}"
  row "simkernel RSS MiB, after writes" C_RSS2 "$c0" "${counts[@]}"
fi

# --- 3. the agent on hosts of many disks -------------------------------------
if want_part agent; then
  read -r -a agent_counts <<<"$AGENT_DISKS"
  declare -A A_FIRST A_AGAIN A_GCI
  # start_s: seconds from qorcd's launch until a GET_CLIENT_INFO sent once its
  # port listens is answered with status 0.
  start_s() {
    local t0 out
    t0=$(date +%s%N)
    "$QORSERVER" start "$H" "$CLIENT_PORT" >/dev/null
    out=$("$QORSERVER" send "$H" "$CLIENT_PORT" 6)
    grep -q '^replied .* status=0 ' <<<"$out" || { say "GET_CLIENT_INFO failed: $out"; exit 1; }
    echo $(( ($(date +%s%N) - t0) / 1000000 )) | awk '{printf "%.3f\n", $1 / 1000}'
  }
  gci_ms() {
    local r out t=()
    for ((r = 0; r < STAT_REPS; r++)); do
      out=$("$QORSERVER" send "$H" "$CLIENT_PORT" 6 --timing)
      t+=("$(sed -n 's/^took_us=//p' <<<"$out" | awk '{printf "%.3f\n", $1 / 1000}')")
    done
    median "${t[@]}"
  }
  for n in "${agent_counts[@]}"; do
    say "qorcd with $n disks ..."
    args=()
    for ((i = 0; i < n; i++)); do args+=(--disk "$(disk_name "$i"):16M"); done
    new_host "agent-$n" "${args[@]}"
    cat >"$WORK/qorcd.conf" <<CONF
<?xml version="1.0" encoding="utf-8"?>
<Tidewell>
  <ClientGUID>6f1c7a52-0000-0000-0000-00000000bec0</ClientGUID>
  <ClientAlias>bench</ClientAlias>
  <ClientPort>$CLIENT_PORT</ClientPort>
  <ServerPort>59210</ServerPort>
  <IPAddrFilter/>
  <Manager>
    <ManagerGUID>bench-manager</ManagerGUID>
    <ManagerIPAddr>127.0.0.1</ManagerIPAddr>
  </Manager>
  <DiskGroupList/>
  <CDPScheduleList/>
</Tidewell>
CONF
    "$QORSERVER" conf "$H" --write "$WORK/qorcd.conf"
    A_FIRST[$n]=$(start_s)
    "$QORSERVER" stop "$H" >/dev/null
    A_AGAIN[$n]=$(start_s)
    A_GCI[$n]=$(gci_ms)
    end_host
  done
  a0=${agent_counts[0]}
  echo
  echo "qorcd on hosts of unsigned plain disks (ratios to $a0 disks)"
  head_row "$a0" "${agent_counts[@]}"
  declare -A A_R
  for n in "${agent_counts[@]}"; do A_R[$n]=$(ratio "${A_FIRST[$n]}" "${A_AGAIN[$n]}"); done
  row "first start s (signs every disk)" A_FIRST "$a0" "${agent_counts[@]}"
  row "start once signed s" A_AGAIN "$a0" "${agent_counts[@]}"
  row "first start / once signed" A_R "$a0" "${agent_counts[@]}"
  row "GET_CLIENT_INFO ms" A_GCI "$a0" "${agent_counts[@]}"
fi
