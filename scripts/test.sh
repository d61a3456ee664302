#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite twice: on the backend this machine allows
# (io_uring) and in a process where io_uring is forbidden (the thread-pool fallback); then both
# again against a build with AddressSanitizer and UndefinedBehaviorSanitizer, and against one
# with ThreadSanitizer. Each run spreads its tests over the machine's cores (pytest-xdist) and
# prints how long it took; arguments go to every pytest run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-runs.sh
started=$SECONDS
VORREL_EXTRAS=test bash scripts/setup.sh
echo "=== set-up took $((SECONDS - started)) s ==="
status=0
VORREL_EXPECT_BACKEND=${VORREL_NATIVE_BACKEND:-io_uring} test_run "test suite, native backend (${VORREL_NATIVE_BACKEND:-io_uring})" \
    .venv/bin/python -m pytest "${PYTEST_OPTIONS[@]}" tests "$@" || status=1
VORREL_EXPECT_BACKEND=thread_pool test_run "test suite, io_uring unavailable (thread_pool)" \
    .venv/bin/python tools/no_io_uring.py -m pytest "${PYTEST_OPTIONS[@]}" tests "$@" || status=1
bash scripts/test-sanitized.sh address "$@" || status=1
bash scripts/test-sanitized.sh thread "$@" || status=1
echo "=== all runs took $((SECONDS - started)) s ==="
exit $status
