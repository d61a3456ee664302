#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite twice: on the backend this machine allows
# (io_uring) and in a process where io_uring is forbidden (the thread-pool fallback); then the
# thread pool against a build with AddressSanitizer and UndefinedBehaviorSanitizer, and io_uring
# against one with ThreadSanitizer; then, for every other CPython version pyproject.toml declares,
# on the native backend against vorrel built into .venv-3.X. Each run spreads its tests over the
# machine's cores (pytest-xdist); arguments go to every pytest run.
#
# The first two runs are the whole suite as written, on asyncio's loop and on uvloop. The later
# runs repeat it against another build or interpreter, on one loop (VORREL_LOOP_KINDS): they run a
# quarter of the model tests' generated examples and of the stress tests' rounds
# (VORREL_REPEAT_SHARE) and skip the static type checks, which the first run made of the same
# sources (VORREL_SKIP_STATIC); the sanitized runs leave the Python layer's own tests to the plain
# runs (tests/conftest.py). The later runs' builds are made in the background
# (scripts/test-builds.sh, three at a time), each as one translation unit, at a lower priority.
#
# Much of a run is waiting (child interpreters, timeouts that are the point of a test), which
# leaves cores idle, so the runs go side by side: the first two at once, and each later one as
# soon as its build is done, up to four at a time. Each run's output is kept and printed whole,
# with its wall and processor time, when it ends; the command fails if any run or build failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-runs.sh
started=$SECONDS
VORREL_EXTRAS=test,typecheck bash scripts/setup.sh
timed "set-up" "$started" 0

# The other declared versions: the classifiers name each one requires-python admits.
default=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
others=()
for version in $(sed -n 's/^ *"Programming Language :: Python :: \(3\.[0-9]*\)",$/\1/p' pyproject.toml); do
    [ "$version" = "$default" ] || others+=("$version")
done
builds=build/test-builds
logs=build/test-runs
rm -rf "$builds" "$logs"
mkdir -p "$builds" "$logs"

declare -A groups=() began=()
# Every background step is its own process group, so that an interrupted test command ends it
# with all its processes (compilers, pytest's workers, child interpreters).
trap 'for group in "${groups[@]}"; do kill -- -"$group" 2>/dev/null || true; done' EXIT

# Three chains of builds at once, so that the last of them is ready while runs are still going:
# the sanitized ones (ThreadSanitizer's first, its run waits longest), and the other interpreters
# in two.
half=$(((${#others[@]} + 1) / 2))
for chain in "thread address" "${others[*]:0:half}" "${others[*]:half}"; do
    [ -n "$chain" ] || continue
    # shellcheck disable=SC2086 # the chain is a list of names
    setsid nice -n 10 bash scripts/test-builds.sh "$builds" $chain </dev/null >/dev/null 2>&1 &
    groups[builds $chain]=$!
done

# start NAME COMMAND...: runs the command (a function of scripts/test-runs.sh or a program) in
# the background, its output to $logs/NAME.log and then its exit status to $logs/NAME.status.
start() {
    local name=$1
    shift
    # A background command of a script ignores SIGINT, and so would the tests' child interpreters
    # that are to be interrupted: the default is put back.
    (
        trap - INT QUIT
        exec setsid bash -c 'source scripts/test-runs.sh; "$@"; echo $? >"$0"' "$logs/$name.status" "$@"
    ) </dev/null >"$logs/$name.log" 2>&1 &
    groups[$name]=$!
    began[$name]=$SECONDS
}

# launch NAME: starts that run.
native=${VORREL_NATIVE_BACKEND:-io_uring}
launch() {
    case $1 in
    native)
        start "$1" test_run "test suite, native backend ($native)" env VORREL_EXPECT_BACKEND="$native" \
            .venv/bin/python -m pytest "${PYTEST_OPTIONS[@]}" tests "${pytest_args[@]}" ;;
    thread_pool)
        start "$1" test_run "test suite, io_uring unavailable (thread_pool)" \
            env VORREL_EXPECT_BACKEND=thread_pool VORREL_SKIP_STATIC=1 \
            .venv/bin/python tools/no_io_uring.py -m pytest "${PYTEST_OPTIONS[@]}" tests "${pytest_args[@]}" ;;
    # Each backend under one sanitizer, on one loop kind: ThreadSanitizer watches the ring's
    # completion thread, the dispatcher and the loop's thread meet on io_uring, with the stock
    # asyncio loop; AddressSanitizer and UndefinedBehaviorSanitizer watch the workers' buffers on
    # the thread pool, with uvloop. The plain runs have both loops on both backends.
    thread | address)
        start "$1" env VORREL_REPEAT_SHARE=0.25 VORREL_SKIP_STATIC=1 \
            VORREL_SANITIZED_RUNS="$([ "$1" = thread ] && echo native || echo thread_pool)" \
            VORREL_LOOP_KINDS="$([ "$1" = thread ] && echo asyncio || echo uvloop)" \
            bash scripts/test-sanitized.sh "$1" "${pytest_args[@]}" ;;
    # Another interpreter changes what the Python layer and the bindings meet, not what a loop
    # kind asks of the engine: these runs use the stock asyncio loop, and uvloop is left to the
    # four runs on the default interpreter. The 3.12 run also runs the file and filesystem tests
    # under trio (see LOOP_KINDS in tests/conftest.py), which would not fit in every run.
    *)
        start "$1" test_run "CPython $1: test suite, native backend" \
            env VORREL_EXPECT_BACKEND="$native" VORREL_REPEAT_SHARE=0.25 VORREL_SKIP_STATIC=1 \
            VORREL_LOOP_KINDS="asyncio$([ "$1" = 3.12 ] && echo ,trio)" \
            ".venv-$1/bin/python" -m pytest "${PYTEST_OPTIONS[@]}" tests "${pytest_args[@]}" ;;
    esac
}
pytest_args=("$@")

# What a run needs first: the set-up for the first two, its build for the others. A failed build
# is printed and fails the command; its run cannot go.
status=0
ready() {
    case $1 in native | thread_pool) return 0 ;; esac
    [ -f "$builds/$1.status" ] || return 1
    cat "$builds/$1.log"
    [ "$(cat "$builds/$1.status")" = 0 ] && return 0
    echo "=== $1: build failed, its run cannot go ==="
    status=1
    return 2
}

# The runs in order of precedence, at most four at a time: on two cores that is enough to fill the
# waits, and the last runs go together rather than one after another.
queue=(native thread_pool thread address "${others[@]}")
room=4
running=()
while [ $((${#queue[@]} + ${#running[@]})) -gt 0 ]; do
    waiting=()
    for name in "${queue[@]}"; do
        if [ ${#running[@]} -ge "$room" ]; then
            waiting+=("$name")
        elif ready "$name"; then
            launch "$name"
            running+=("$name")
        elif [ $? = 1 ]; then
            waiting+=("$name")
        fi
    done
    queue=("${waiting[@]}")
    going=()
    for name in "${running[@]}"; do
        if [ -f "$logs/$name.status" ]; then
            wait "${groups[$name]}" || true
            unset "groups[$name]"
            cat "$logs/$name.log"
            echo "=== (it ran from $((began[$name] - started)) s to $((SECONDS - started)) s of the test command) ==="
            [ "$(cat "$logs/$name.status")" = 0 ] || status=1
        else
            going+=("$name")
        fi
    done
    running=("${going[@]}")
    [ $((${#queue[@]} + ${#running[@]})) -eq 0 ] || sleep 1
done
for chain in "${!groups[@]}"; do
    wait "${groups[$chain]}" || true
done
timed "all runs" "$started" 0
exit $status
