# Helpers the benchmarks share: a scratch directory of simulated hosts that
# is removed on exit, figures and their ratios, disk names, and timing of a
# command inside a host.  Sourced after BIN (and QORSERVER, when a benchmark
# runs the agent) and BENCH_TMP are set; new_host leaves the host's
# directory in $H.

WORK=$(mktemp -d "$BENCH_TMP/zelmir-$(basename "$0" .sh).XXXXXX")
HOSTS=()
cleanup() {
  local h
  for h in "${HOSTS[@]}"; do
    [ -z "${QORSERVER:-}" ] || "$QORSERVER" stop "$h" >/dev/null 2>&1 || true
    "$BIN/simhost" stop "$h" >/dev/null 2>&1 || "$BIN/simhost" crash "$h" >/dev/null 2>&1 || true
  done
  rm -rf -- "$WORK"
}
trap cleanup EXIT

say() { echo "$*" >&2; }
bytes_of() {
  python3 -c "import sys;s=sys.argv[1];m={'K':1<<10,'M':1<<20,'G':1<<30,'T':1<<40};print(int(s[:-1])*m[s[-1].upper()] if s[-1].upper() in m else int(s))" "$1"
}
# Figures to four digits or so: whole numbers from 1000 up.
fig() { python3 -c "import sys,statistics;v=statistics.$1(float(x) for x in sys.argv[2:]);print('%.0f'%v if v>=1000 else '%.4g'%v)" "$@"; }
median() { fig median "$@"; }
mean() { fig mean "$@"; }
ratio() {
  python3 -c "
import sys
try: a, b = float(sys.argv[1]), float(sys.argv[2])
except ValueError: a, b = 0, 0
print('%.2f' % (a / b) if b else '-')" "$1" "$2"
}

# head_row BASE KEY...: a table's head; row NAME ARRAY BASE KEY...: a row of the
# array's figures by key, each with its ratio to the one of BASE.
head_row() {
  local base=$1 k
  shift
  printf '%-36s' "figure"
  for k in "$@"; do printf ' %10s %6s' "$k" "/$base"; done
  echo
}
row() {
  local name=$1 base=$3 k v
  local -n fig=$2
  shift 3
  printf '%-36s' "$name"
  for k in "$@"; do v=${fig[$k]}; printf ' %10s %6s' "$v" "$(ratio "$v" "${fig[$base]}")"; done
  echo
}

# The i-th disk name after sda: sdb .. sdz, sdaa .. sdaz, sdba ...
disk_name() {
  python3 -c "
import sys,string
n=int(sys.argv[1])+1; s=''
while True:
    s=string.ascii_lowercase[n%26]+s; n=n//26-1
    if n<0: break
print('sd'+s)" "$1"
}
lun_guid() { printf '60000000-0000-0000-0000-%012d' "$1"; }

# new_host NAME ARGS...: a started host under WORK; its directory in $H.
new_host() {
  H=$WORK/$1
  shift
  "$BIN/simhost" create "$H" "$@" >/dev/null
  "$BIN/simhost" start "$H" >/dev/null
  HOSTS+=("$H")
}
end_host() {
  [ -z "${QORSERVER:-}" ] || "$QORSERVER" stop "$H" >/dev/null 2>&1 || true
  "$BIN/simhost" stop "$H" >/dev/null
  rm -rf -- "$H"
  unset 'HOSTS[-1]'
}
hx() { "$BIN/simhost" exec "$H" -- "$@"; }
uri() { echo "nbd+unix:///$1?socket=/var/run/simkernel/nbd.sock"; }

# timed_ms CMD...: runs CMD in the host, its output to $TIMED_OUT ($WORK/out);
# prints the milliseconds it took, timed inside the host (simhost exec's own
# start is not counted).  Fails as CMD does.
timed_ms() {
  local rc=0 out=${TIMED_OUT:-$WORK/out}
  hx sh -c 's=$(date +%s%N); "$@"; r=$?; e=$(date +%s%N); echo "took_ns=$((e - s))"; exit $r' \
    sh "$@" >"$out" 2>&1 || rc=$?
  sed -n 's/^took_ns=//p' "$out" | awk '{printf "%.3f\n", $1 / 1e6}'
  return $rc
}

# The host's simkernel, seen from outside, and its resident memory in MiB.
kernel_pid() {
  local p
  for p in $(pgrep -x simkernel); do
    [ "$(readlink "/proc/$p/root")" = "$H/run/root" ] && { echo "$p"; return; }
  done
}
rss_mib() { awk '/^VmRSS:/ {printf "%.1f\n", $2 / 1024}' "/proc/$(kernel_pid)/status"; }

start_zelmird() {
  hx mkdir -p /usr/local/zelmir/conf /boot/vyrbitmap
  hx /usr/local/zelmir/bin/zelmird >/dev/null
  local i
  for ((i = 0; i < 100; i++)); do
    hx test -S /var/run/hm_unix && return 0
    sleep 0.1
  done
  say "zelmird does not serve"
  exit 1
}

protect_ms() {
  local ms
  ms=$(timed_ms mirctl disk protect "primary=/dev/$1" "mirror=/dev/$2") || true
  grep -q "success" "$WORK/out" || { say "protect of $1 failed:"; cat "$WORK/out" >&2; exit 1; }
  echo "$ms"
}

stat_ms() {
  local r t=()
  for ((r = 0; r < STAT_REPS; r++)); do t+=("$(timed_ms mirctl disk "$@")"); done
  median "${t[@]}"
}
