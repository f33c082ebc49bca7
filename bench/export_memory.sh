#!/bin/bash
# Shows that exporting a large audit log does not grow the daemon: the
# records go from ausearch (and grep) straight into files, never through the
# daemon's memory. Builds a synthetic audit log of SIZE_MIB MiB, starts a
# private bus and the real daemon (in a private mount namespace, with an
# auditd.conf that points ausearch at that log and a private /tmp), runs the
# real ausearch through ExportLog with a key and then with a word, and prints
# the daemon's resident set size at start, its peak while each export runs,
# and its high-water mark.
#
#   sudo bench/export_memory.sh [BUILD_DIR] [SIZE_MIB]
#
# Needs root (mount namespace), the auditd package (ausearch), dbus-daemon,
# busctl and python3. Leaves nothing behind.
set -euo pipefail

BUILD_DIR=${1:-build}
SIZE_MIB=${2:-300}
DAEMON=$(realpath "$BUILD_DIR/zat-audit-dac")
KEY=varhok_dac_access_control_modify

[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
[ -x "$DAEMON" ] || { echo "no daemon at $DAEMON (build it first)" >&2; exit 1; }
for tool in /usr/sbin/ausearch dbus-daemon busctl python3 unshare; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

# Not under /tmp: the daemon gets a /tmp of its own, and the bus socket must
# stay reachable.
WORK=$(mktemp -d "${BENCH_DIR:-/var/tmp}/zat-export-bench.XXXXXX")
BUS_PID= DAEMON_PID= SAMPLER_PID=
cleanup() {
  for pid in $SAMPLER_PID $DAEMON_PID $BUS_PID; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/log" "$WORK/out" "$WORK/tmp"
chmod 1777 "$WORK/tmp"

echo "writing a ${SIZE_MIB} MiB audit log ..."
python3 - "$WORK/log/audit.log" "$SIZE_MIB" "$KEY" <<'EOF'
import sys
path, size, key = sys.argv[1], int(sys.argv[2]) << 20, sys.argv[3]
t, serial, written, chunk = 1700000000, 1, 0, []
with open(path, "w") as f:
    while written < size:
        ts = f"{t + serial // 1000}.{serial % 1000:03d}:{serial}"
        ev = (f"type=SYSCALL msg=audit({ts}): arch=c000003e syscall=268 success=yes exit=0 a0=ffffff9c "
              f"a1=55d0c0de{serial % 65536:04x} a2=1a4 a3=0 items=1 ppid=4100 pid={5000 + serial % 30000} auid=1000 "
              f"uid=1000 gid=1000 euid=1000 suid=1000 fsuid=1000 egid=1000 sgid=1000 fsgid=1000 tty=pts0 ses=3 "
              f"comm=\"chmod\" exe=\"/usr/bin/chmod\" key=\"{key}\"\n"
              f"type=CWD msg=audit({ts}): cwd=\"/home/user\"\n"
              f"type=PATH msg=audit({ts}): item=0 name=\"file{serial}\" inode={100000 + serial} dev=fe:00 "
              f"mode=0100644 ouid=1000 ogid=1000 rdev=00:00 nametype=NORMAL cap_fp=0 cap_fi=0 cap_fe=0 "
              f"cap_fver=0 cap_frootid=0\n"
              f"type=PROCTITLE msg=audit({ts}): proctitle=63686D6F64003634340066696C65\n")
        chunk.append(ev)
        written += len(ev)
        serial += 1
        if len(chunk) == 4096:
            f.write("".join(chunk))
            chunk = []
    f.write("".join(chunk))
EOF
sed "s|^log_file = .*|log_file = $WORK/log/audit.log|" /etc/audit/auditd.conf >"$WORK/auditd.conf"

cat >"$WORK/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$WORK/bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$WORK/bus.conf" --nofork --nopidfile &
BUS_PID=$!
ADDRESS="unix:path=$WORK/bus_socket"
bus() { busctl --address="$ADDRESS" --timeout=3600 "$@"; }

# unshare and sh exec in place, so this pid is the daemon's.
unshare --mount --propagation private sh -c '
  mount --bind "$1" /etc/audit/auditd.conf && mount --bind "$2" /tmp &&
  exec env DBUS_SYSTEM_BUS_ADDRESS="$3" "$4" -logLevel 3' sh \
  "$WORK/auditd.conf" "$WORK/tmp" "$ADDRESS" "$DAEMON" >"$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
for _ in $(seq 200); do
  bus status org.varhok.Audit1.DAC >/dev/null 2>&1 && break
  sleep 0.05
done
bus status org.varhok.Audit1.DAC >/dev/null || { cat "$WORK/daemon.out"; exit 1; }

kib() { awk -v f="$1" '$1 == f":" {print $2}' "/proc/$DAEMON_PID/status"; }
call() {
  bus call org.varhok.Audit1.DAC /org/varhok/Audit1/DAC org.varhok.Audit1.DAC ExportLog sssssss "$@"
}
# Peak resident size while a command runs, sampled every 20 ms.
peak_during() {
  local peakfile=$WORK/peak
  echo 0 >"$peakfile"
  (peak=0; while :; do r=$(kib VmRSS); [ "${r:-0}" -gt "$peak" ] && peak=$r && echo "$peak" >"$peakfile"; sleep 0.02; done) &
  SAMPLER_PID=$!
  local start=$SECONDS
  "$@" >/dev/null || { kill "$SAMPLER_PID"; echo "ExportLog failed" >&2; exit 1; }
  kill "$SAMPLER_PID"; wait "$SAMPLER_PID" 2>/dev/null || true; SAMPLER_PID=
  echo "$(cat "$peakfile") $((SECONDS - start))"
}

START_RSS=$(kib VmRSS)
# One refused call first, so the worker thread and the bus buffers exist.
call "$WORK/out/warm.log" not-a-key "" "" "" "" "" >/dev/null 2>&1 || true
WARM_RSS=$(kib VmRSS)
read -r KEY_PEAK KEY_SECS < <(peak_during call "$WORK/out/key.log" "$KEY" "" "" "" "" "")
read -r WORD_PEAK WORD_SECS < <(peak_during call "$WORK/out/word.log" "$KEY" "" "file1" "" "" "")
END_RSS=$(kib VmRSS)
HWM=$(kib VmHWM)

mib() { awk -v b="$1" 'BEGIN {printf "%.1f MiB", b / 1048576}'; }
echo "audit log:              $(mib "$(stat -c %s "$WORK/log/audit.log")")"
echo "export with the key:    $(mib "$(stat -c %s "$WORK/out/key.log")") in ${KEY_SECS}s"
echo "export with a word:     $(mib "$(stat -c %s "$WORK/out/word.log")") in ${WORD_SECS}s"
echo "daemon RSS at start:    ${START_RSS} KiB"
echo "after one small call:   ${WARM_RSS} KiB"
echo "peak during key export: ${KEY_PEAK} KiB"
echo "peak during word export:${WORD_PEAK} KiB"
echo "after both exports:     ${END_RSS} KiB"
echo "high-water mark:        ${HWM} KiB"
echo "growth over start:      $((HWM - START_RSS)) KiB (limit 1024 KiB)"
leftovers=$(find "$WORK/tmp" -name '.zat_dac_audt*' | wc -l)
echo "intermediate files left in /tmp: $leftovers"
[ $((HWM - START_RSS)) -le 1024 ] && [ "$leftovers" = 0 ]
