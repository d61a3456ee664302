#!/usr/bin/env bash
# Builds the extension with sanitizers and runs the whole test suite against it, on io_uring and
# with io_uring forbidden. The first argument picks the build: "address" (AddressSanitizer and
# UndefinedBehaviorSanitizer, the default) or "thread" (ThreadSanitizer); the rest goes to pytest.
# VORREL_BUILD_ONLY=1: only the build (scripts/test-builds.sh). VORREL_SANITIZED_RUNS names the runs
# ("native", "thread_pool" or both, the default).
# Expects scripts/setup.sh to have run with the test extra (scripts/test.sh does that): the
# build's tools (cmake, ninja, nanobind) come from .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-runs.sh
sanitizer=address
if [[ $# -gt 0 && ( $1 == address || $1 == thread ) ]]; then
    sanitizer=$1
    shift
fi
py=.venv/bin/python
build=build/sanitized-$sanitizer
build_started=$SECONDS
build_cpu=$(children_cpu)
if [[ $sanitizer == address ]]; then
    options=(-DCMAKE_BUILD_TYPE=Debug -DVORREL_SANITIZE=ON)
else
    options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORREL_SANITIZE_THREADS=ON)
fi
# One translation unit per target: the headers are compiled once, for half the processor time.
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" "${options[@]}" -DCMAKE_UNITY_BUILD=ON \
    -DPython_EXECUTABLE="$PWD/$py" -Dnanobind_DIR="$($py -m nanobind --cmake_dir)" >/dev/null
.venv/bin/cmake --build "$build" >/dev/null
timed "$sanitizer-sanitized build" "$build_started" "$build_cpu"
[ "${VORREL_BUILD_ONLY:-}" = 1 ] && exit 0

# The interpreter itself is not instrumented, so the runtimes are preloaded. Reports go to files:
# pytest holds a test's standard error in a temporary file, which a process aborted by a report
# takes with it. They are printed at the end.
reports=$PWD/build/sanitizer-reports/$sanitizer
rm -rf "$reports"
mkdir -p "$reports"
if [[ $sanitizer == address ]]; then
    # Python keeps many objects alive until exit by design, so leak detection would report the
    # interpreter's own allocations: it is off, and our own leaks are caught by the resource tests.
    export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:log_path=$reports/asan
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan
else
    # ThreadSanitizer sees the interpreter lock (a pthread mutex) and our own code; what it
    # reports of the C library is suppressed in tools/tsan.supp, with the reason.
    export LD_PRELOAD="$(gcc -print-file-name=libtsan.so)"
    export TSAN_OPTIONS="halt_on_error=1 abort_on_error=1 die_after_fork=0 suppressions=$PWD/tools/tsan.supp log_path=$reports/tsan"
fi
export PYTHONPATH="$PWD/$build:$PWD/python"
# Skips what only measures the plain build (huge transfers are slow under the sanitizers).
export VORREL_SANITIZED=$sanitizer

runs=" ${VORREL_SANITIZED_RUNS:-native thread_pool} "
status=0
if [[ $runs == *" native "* ]]; then
    VORREL_EXPECT_BACKEND=${VORREL_NATIVE_BACKEND:-io_uring} test_run "$sanitizer-sanitized test suite, native backend" \
        $py -m pytest "${PYTEST_OPTIONS[@]}" tests "$@" || status=1
fi
if [[ $runs == *" thread_pool "* ]]; then
    VORREL_EXPECT_BACKEND=thread_pool test_run "$sanitizer-sanitized test suite, io_uring unavailable" \
        $py tools/no_io_uring.py -m pytest "${PYTEST_OPTIONS[@]}" tests "$@" || status=1
fi
for report in "$reports"/*; do
    [ -e "$report" ] || continue
    echo "=== $sanitizer sanitizer report $(basename "$report") ==="
    cat "$report"
    status=1
done
exit $status
