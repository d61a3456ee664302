#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer and runs the whole
# test suite against it, on io_uring and with io_uring forbidden. Expects scripts/setup.sh to
# have run with the test extra (scripts/test.sh does that).
set -euo pipefail
cd "$(dirname "$0")/.."
py=.venv/bin/python
$py -m pip install -q nanobind cmake ninja 2>&1 | grep -v -i warning || true
build=build/sanitized
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=Debug -DVORREL_SANITIZE=ON \
    -DPython_EXECUTABLE="$PWD/$py" -Dnanobind_DIR="$($py -m nanobind --cmake_dir)" >/dev/null
.venv/bin/cmake --build "$build" >/dev/null

# The interpreter itself is not instrumented, so the runtimes are preloaded. Python keeps many
# objects alive until exit by design, so leak detection would report the interpreter's own
# allocations: it is off, and our own leaks are caught by the resource tests instead.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONPATH="$PWD/$build:$PWD/python"
# Skip what only measures the unsanitized build (huge transfers are slow under the sanitizers).
export VORREL_SANITIZED=1

status=0
echo "=== sanitized test suite, native backend ==="
VORREL_EXPECT_BACKEND=${VORREL_NATIVE_BACKEND:-io_uring} \
    $py -m pytest -q -p no:cacheprovider tests "$@" || status=1
echo "=== sanitized test suite, io_uring unavailable ==="
VORREL_EXPECT_BACKEND=thread_pool \
    $py tools/no_io_uring.py -m pytest -q -p no:cacheprovider tests "$@" || status=1
exit $status
