#!/usr/bin/env bash
# Makes builds the test command's later runs need, one after another: "address" and "thread" are
# the AddressSanitizer and the ThreadSanitizer build, a version (3.X) is vorrel in .venv-3.X. Run
# by scripts/test.sh in the background at a lower priority while its first runs go, so that the
# compilers take the processor time the tests leave. Each build's output goes to OUT/NAME.log and
# its exit status, once it is done, to OUT/NAME.status.
#
#   bash scripts/test-builds.sh OUT thread address 3.10 3.12 ...
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/test-runs.sh
out=$1
shift
# set_up VERSION: vorrel built for that CPython into .venv-VERSION.
set_up() {
    local started=$SECONDS cpu python
    cpu=$(children_cpu)
    if ! python=$(python_for "$1"); then
        echo "no CPython $1 found (python$1 on PATH or under pyenv)"
        return 1
    fi
    # As the sanitized builds: one translation unit per target, for half the processor time.
    SKBUILD_CMAKE_DEFINE=CMAKE_UNITY_BUILD=ON PYTHON=$python VORREL_VENV=.venv-$1 VORREL_EXTRAS=test \
        bash scripts/setup.sh || return
    timed "CPython $1: set-up" "$started" "$cpu"
}
for name in "$@"; do
    if [[ $name == address || $name == thread ]]; then
        VORREL_BUILD_ONLY=1 bash scripts/test-sanitized.sh "$name" >"$out/$name.log" 2>&1
    else
        set_up "$name" >"$out/$name.log" 2>&1
    fi
    echo $? >"$out/$name.status"
done
