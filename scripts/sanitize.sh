#!/usr/bin/env bash
# Builds every module with AddressSanitizer and UndefinedBehaviorSanitizer into .venv-sanitize
# (build folder build/sanitize) and runs the test suite against it. Arguments go to pytest, e.g.
# `scripts/sanitize.sh tests/test_graph_route.py -x`. Fails when pytest fails or when any
# sanitizer report was written; the reports and pytest's output are in build/sanitize-logs.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv-sanitize
logs="$PWD/build/sanitize-logs"
output="$logs/output.txt"

# The same set-up as the normal build, into its own environment and build folder. RelWithDebInfo
# keeps line numbers in the reports (and pybind11 neither strips nor link-time optimises it).
# -fsanitize-recover=address lets a process go on after a memory report, so one run lists them all.
PLEXA_VENV="$venv" \
  SKBUILD_BUILD_DIR=build/sanitize \
  SKBUILD_CMAKE_BUILD_TYPE=RelWithDebInfo \
  CMAKE_ARGS="-DCMAKE_CXX_FLAGS='-fsanitize=address,undefined -fsanitize-recover=address -fno-omit-frame-pointer'" \
  bash scripts/setup.sh

rm -rf "$logs"
mkdir -p "$logs"

# The interpreter is not instrumented, so the ASan runtime has to be loaded before anything else,
# and libstdc++ right after it: otherwise ASan's interceptor of __cxa_throw finds no real one and
# the first C++ exception stops the process. UBSan's runtime comes in with the modules themselves.
# The preload is inherited by every child (kernels, pip, rsync, bash, tar): kernels import our
# modules too (the credential module), so they need it, and the uninstrumented programs run
# unchanged under ASan's allocator.
# PYTHONMALLOC=malloc hands Python objects to ASan's allocator, so a use of a freed object is seen.
# Leak detection is off: the interpreter keeps much of what it allocates until it exits.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export PYTHONMALLOC=malloc
# The tests that bound what an input costs in resident memory leave those bounds out here: the
# sanitizer's allocator pads every block and keeps freed memory in quarantine.
export PLEXA_SANITIZER_RUN=1
# ASan writes its reports, from any process, to $logs/sanitizer.<pid>. Both runtimes name the same
# file: UBSan's start-up sets the report path of ASan's runtime to its own log_path. UBSan itself
# still writes to standard error whatever log_path says when ASan is loaded, so pytest leaves the
# file descriptors alone (--capture=sys) and its output is searched for UBSan's "runtime error:".
# What children write to standard error shows as well (tracebacks of kernels that a test stops
# while they start): that alone fails nothing.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=0:log_path=$logs/sanitizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=0:log_path=$logs/sanitizer"

# A child whose standard error a test reads (an interpreter started with subprocess.run) would hide
# a UBSan report from that search: children stop at their first report instead, so the test that
# ran them fails. pytest itself goes on after one, since the runtimes read their options from the
# environment that the process started with.
status=0
"$venv/bin/python" -c 'import os, sys, pytest
os.environ["UBSAN_OPTIONS"] += ":halt_on_error=1"
sys.exit(pytest.main())' -q --capture=sys "$@" 2>&1 | tee "$output" || status=$?

failed=0
if grep -q ': runtime error: ' "$output"; then
  echo "=== UBSan reports (in $output):"
  grep -A 12 ': runtime error: ' "$output"
  failed=1
fi
reports=("$logs"/sanitizer.*)
if [ -e "${reports[0]}" ]; then
  for report in "${reports[@]}"; do
    echo "=== $report"
    cat "$report"
  done
  failed=1
fi
if [ "$failed" -ne 0 ]; then
  echo "sanitizer reports found" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
