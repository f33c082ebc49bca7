#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the
# project needs. Safe to run again: apt is skipped when all are present.
set -euo pipefail

packages=(
  # build
  g++ cmake make pkg-config git
  libsystemd-dev libre2-dev nlohmann-json3-dev
  libdw-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the bus, and clients used by tests and administrators
  dbus dbus-daemon dbus-bin python3-dbus libglib2.0-bin systemd
  # tools the tests and the daemon run
  util-linux coreutils grep mawk auditd valgrind
)

# One dpkg-query for all: a package it does not list as installed is missing.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null \
  | awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  if ! grep -qx -- "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"

# Package scripts must start no service here (auditd, the system bus):
# a policy-rc.d that refuses every start, removed afterwards.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 0755 "$policy"
  own_policy=1
fi
cleanup() {
  if [ "$own_policy" -eq 1 ]; then rm -f "$policy"; fi
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
