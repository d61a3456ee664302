#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite twice: on the backend this machine allows
# (io_uring) and in a process where io_uring is forbidden (the thread-pool fallback); then the
# thread pool against a build with AddressSanitizer and UndefinedBehaviorSanitizer, and io_uring
# against one with ThreadSanitizer; then, for every other CPython version pyproject.toml declares,
# on the native backend against vorrel built into .venv-3.X. Each run spreads its tests over the
# machine's cores (pytest-xdist) and prints how long it took; arguments go to every pytest run.
#
# The first two runs are the whole suite as written. The later runs repeat it against another
# build or interpreter: they run a quarter of the model tests' generated examples and of the
# stress tests' rounds (VORREL_REPEAT_SHARE) and skip the static type checks, which the first run
# made of the same sources (VORREL_SKIP_STATIC); the sanitized runs leave the Python layer's own
# tests to the plain runs (tests/conftest.py). The later runs' builds are made in the background
# (scripts/test-builds.sh), each as one translation unit, at a lower priority while the first
# runs go.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-runs.sh
started=$SECONDS
VORREL_EXTRAS=test bash scripts/setup.sh
timed "set-up" "$started" 0

# The other declared versions: the classifiers name each one requires-python admits.
default=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
others=()
for version in $(sed -n 's/^ *"Programming Language :: Python :: \(3\.[0-9]*\)",$/\1/p' pyproject.toml); do
    [ "$version" = "$default" ] || others+=("$version")
done
builds=build/test-builds
rm -rf "$builds"
mkdir -p "$builds"
# Its own process group, so that an interrupted test command ends its compilers too.
setsid nice -n 10 bash scripts/test-builds.sh "$builds" "${others[@]}" </dev/null >/dev/null 2>&1 &
builder=$!
trap 'kill -- -$builder 2>/dev/null || true' EXIT

# built NAME: waits for that background build, prints its output and fails as it did.
built() {
    local waited=$SECONDS
    while [ ! -f "$builds/$1.status" ]; do sleep 1; done
    cat "$builds/$1.log"
    echo "=== waited $((SECONDS - waited)) s for that build ==="
    return "$(cat "$builds/$1.status")"
}

status=0
VORREL_EXPECT_BACKEND=${VORREL_NATIVE_BACKEND:-io_uring} test_run "test suite, native backend (${VORREL_NATIVE_BACKEND:-io_uring})" \
    .venv/bin/python -m pytest "${PYTEST_OPTIONS[@]}" tests "$@" || status=1
VORREL_EXPECT_BACKEND=thread_pool VORREL_SKIP_STATIC=1 test_run "test suite, io_uring unavailable (thread_pool)" \
    .venv/bin/python tools/no_io_uring.py -m pytest "${PYTEST_OPTIONS[@]}" tests "$@" || status=1

export VORREL_REPEAT_SHARE=0.25
# Each backend under one sanitizer: ThreadSanitizer watches the ring's completion thread, the
# dispatcher and the loop's thread meet on io_uring; AddressSanitizer and UndefinedBehaviorSanitizer
# watch the workers' buffers on the thread pool.
declare -A sanitized_runs=([address]=thread_pool [thread]=native)
for sanitizer in address thread; do
    if built "$sanitizer"; then
        VORREL_SKIP_STATIC=1 VORREL_SANITIZED_RUNS=${sanitized_runs[$sanitizer]} \
            bash scripts/test-sanitized.sh "$sanitizer" "$@" || status=1
    else
        status=1
    fi
done
for version in "${others[@]}"; do
    if built "$version"; then
        VORREL_EXPECT_BACKEND=${VORREL_NATIVE_BACKEND:-io_uring} VORREL_SKIP_STATIC=1 test_run "CPython $version: test suite, native backend" \
            ".venv-$version/bin/python" -m pytest "${PYTEST_OPTIONS[@]}" tests "$@" || status=1
    else
        status=1
    fi
done
wait "$builder" || true
timed "all runs" "$started" 0
exit $status
