#!/usr/bin/env bash
# One command from a fresh checkout to a running daemon: installs the
# packages, builds, starts a system bus when none answers, and runs the
# daemon in the foreground. Extra arguments go to the daemon (-logLevel 5).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build
cmake --build build -j2 --target zat-audit-dac

socket=/run/dbus/system_bus_socket
policy_name=org.varhok.Audit1.DAC.conf

bus_answers() {
  [ -S "$socket" ] && busctl --system --timeout=2 status >/dev/null 2>&1
}

if ! bus_answers; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run-daemon: no system bus is running; run as root to start one" >&2
    exit 1
  fi
  # The bus reads its policy at start, so ours goes in place first.
  policy_dir=/usr/share/dbus-1/system.d
  [ -d "$policy_dir" ] || policy_dir=/etc/dbus-1/system.d
  install -D -m 0644 "data/$policy_name" "$policy_dir/$policy_name"
  mkdir -p /run/dbus
  dbus-uuidgen --ensure
  rm -f "$socket"
  echo "run-daemon: starting a system bus on $socket"
  dbus-daemon --system --fork
  for _ in $(seq 1 100); do
    bus_answers && break
    sleep 0.1
  done
  bus_answers || { echo "run-daemon: the system bus did not come up" >&2; exit 1; }
else
  for dir in /usr/share/dbus-1/system.d /etc/dbus-1/system.d; do
    [ -f "$dir/$policy_name" ] && break
    dir=""
  done
  if [ -z "${dir:-}" ]; then
    echo "run-daemon: warning: the running system bus has no $policy_name;" \
         "install it (cmake --install build) and reload the bus" >&2
  fi
fi

cat <<'HOW'
zat-audit-dac runs in the foreground (Ctrl-C ends it). From another shell:
  busctl call org.varhok.Audit1.DAC /org/varhok/Audit1/DAC org.varhok.Audit1.DAC GetFilterKeys
  gdbus call --system --dest org.varhok.Audit1.DAC --object-path /org/varhok/Audit1/DAC --method org.varhok.Audit1.DAC.GetFilterKeys
HOW

exec build/zat-audit-dac "$@"
