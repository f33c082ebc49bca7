#!/usr/bin/env bash
# One command from a fresh checkout to a tested build: installs the packages,
# builds and runs the whole test suite. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each test binary starts its own bus and runs the daemon in its own mount
# namespace, so tests may run side by side; tests that touch the kernel's
# audit state serialise themselves through a ctest resource lock.
jobs=${ZAT_TEST_JOBS:-2}

# build_and_test DIR [CMAKE ARGS...]: configure, build and run ctest in DIR.
build_and_test() {
  local dir=$1
  shift
  echo "=== build and test in $dir $*"
  cmake -S . -B "$dir" "$@"
  cmake --build "$dir" -j2
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

bash scripts/install-deps.sh
build_and_test build
