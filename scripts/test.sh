#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite twice: on the backend this machine allows
# (io_uring) and in a process where io_uring is forbidden (the thread-pool fallback); then both
# again against a build with AddressSanitizer and UndefinedBehaviorSanitizer, and against one
# with ThreadSanitizer; then, for every other CPython version pyproject.toml declares, builds
# vorrel into .venv-3.X and runs the suite on the native backend. Each run spreads its tests over
# the machine's cores (pytest-xdist) and prints how long it took; arguments go to every pytest run.
#
# The first two runs are the whole suite as written. The later runs repeat it against another
# build or interpreter: they run a quarter of each model test's generated examples
# (VORREL_MODEL_SHARE), and the runs on the first interpreter's sources skip the static type
# checks, whose result the build and the backend do not change (VORREL_SKIP_STATIC).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-runs.sh
started=$SECONDS
VORREL_EXTRAS=test bash scripts/setup.sh
timed "set-up" "$started" 0
status=0
VORREL_EXPECT_BACKEND=${VORREL_NATIVE_BACKEND:-io_uring} test_run "test suite, native backend (${VORREL_NATIVE_BACKEND:-io_uring})" \
    .venv/bin/python -m pytest "${PYTEST_OPTIONS[@]}" tests "$@" || status=1
VORREL_EXPECT_BACKEND=thread_pool VORREL_SKIP_STATIC=1 test_run "test suite, io_uring unavailable (thread_pool)" \
    .venv/bin/python tools/no_io_uring.py -m pytest "${PYTEST_OPTIONS[@]}" tests "$@" || status=1

export VORREL_MODEL_SHARE=0.25
VORREL_SKIP_STATIC=1 bash scripts/test-sanitized.sh address "$@" || status=1
VORREL_SKIP_STATIC=1 bash scripts/test-sanitized.sh thread "$@" || status=1

# The other declared versions: the classifiers name each one requires-python admits.
default=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
for version in $(sed -n 's/^ *"Programming Language :: Python :: \(3\.[0-9]*\)",$/\1/p' pyproject.toml); do
    [ "$version" = "$default" ] && continue
    python=$(python_for "$version") || {
        echo "=== CPython $version: no interpreter found (python$version on PATH or under pyenv) ==="
        status=1
        continue
    }
    built=$SECONDS
    cpu=$(children_cpu)
    if PYTHON=$python VORREL_VENV=.venv-$version VORREL_EXTRAS=test bash scripts/setup.sh; then
        timed "CPython $version: set-up" "$built" "$cpu"
        VORREL_EXPECT_BACKEND=${VORREL_NATIVE_BACKEND:-io_uring} test_run "CPython $version: test suite, native backend" \
            ".venv-$version/bin/python" -m pytest "${PYTEST_OPTIONS[@]}" tests "$@" || status=1
    else
        echo "=== CPython $version: set-up failed ==="
        status=1
    fi
done
timed "all runs" "$started" 0
exit $status
