#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite twice: on the backend this machine allows
# (io_uring) and in a process where io_uring is forbidden (the thread-pool fallback); then both
# again against a build with AddressSanitizer and UndefinedBehaviorSanitizer, and against one
# with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
VORREL_EXTRAS=test bash scripts/setup.sh
status=0
echo "=== test suite, native backend (${VORREL_NATIVE_BACKEND:-io_uring}) ==="
VORREL_EXPECT_BACKEND=${VORREL_NATIVE_BACKEND:-io_uring} \
    .venv/bin/python -m pytest -q -p no:cacheprovider tests "$@" || status=1
echo "=== test suite, io_uring unavailable (thread_pool) ==="
VORREL_EXPECT_BACKEND=thread_pool \
    .venv/bin/python tools/no_io_uring.py -m pytest -q -p no:cacheprovider tests "$@" || status=1
bash scripts/test-sanitized.sh address "$@" || status=1
bash scripts/test-sanitized.sh thread "$@" || status=1
exit $status
