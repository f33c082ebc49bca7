#!/usr/bin/env bash
# One command from a fresh checkout to a tested build: installs the packages,
# builds and runs the whole test suite. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each test binary starts its own bus and runs the daemon in its own mount
# namespace, so tests may run side by side; tests that touch the kernel's
# audit state serialise themselves through a ctest resource lock.
jobs=${ZAT_TEST_JOBS:-2}
# The build directories; another pair lets a clean run be timed beside them.
build_dir=${ZAT_BUILD_DIR:-build}
asan_build_dir=${ZAT_ASAN_BUILD_DIR:-build-asan}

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
build_and_test "$build_dir"
# Once more under AddressSanitizer and UndefinedBehaviorSanitizer: the tests
# drive the real daemon with hostile input, and any finding fails the run.
# The children (daemon, stand-ins) get the same options through the harness.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# ZAT_WITH_SANITIZERS=0 skips this pass for a quick local run; CI always runs it.
if [ "${ZAT_WITH_SANITIZERS:-1}" = 1 ]; then
  build_and_test "$asan_build_dir" -DZAT_SANITIZE=ON -DZAT_BUILD_BENCH=OFF
fi
