#!/usr/bin/env bash
# Makes the builds the test command's later runs need, one after another: the AddressSanitizer and
# the ThreadSanitizer build, then vorrel in .venv-3.X for each CPython version given. Run by
# scripts/test.sh in the background at a lower priority while its first runs go, so that the
# compilers take the processor time the tests leave. Each build's output goes to OUT/NAME.log and
# its exit status, once it is done, to OUT/NAME.status (NAME: address, thread or the version).
#
#   bash scripts/test-builds.sh OUT 3.10 3.12 ...
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/test-runs.sh
out=$1
shift
for sanitizer in address thread; do
    VORREL_BUILD_ONLY=1 bash scripts/test-sanitized.sh "$sanitizer" >"$out/$sanitizer.log" 2>&1
    echo $? >"$out/$sanitizer.status"
done
# set_up VERSION: vorrel built for that CPython into .venv-VERSION.
set_up() {
    local started=$SECONDS cpu python
    cpu=$(children_cpu)
    if ! python=$(python_for "$1"); then
        echo "no CPython $1 found (python$1 on PATH or under pyenv)"
        return 1
    fi
    PYTHON=$python VORREL_VENV=.venv-$1 VORREL_EXTRAS=test bash scripts/setup.sh || return
    timed "CPython $1: set-up" "$started" "$cpu"
}
for version in "$@"; do
    set_up "$version" >"$out/$version.log" 2>&1
    echo $? >"$out/$version.status"
done
