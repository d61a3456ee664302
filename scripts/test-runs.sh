# Sourced by the test scripts: how pytest is run, and a timed run with a heading.

# Quiet, no cache in the tree, tests spread over one worker process per core; tests that must not
# run at the same time as each other share an xdist_group and so one worker.
PYTEST_OPTIONS=(-q -p no:cacheprovider -n auto --dist loadgroup)

# The test modules (with pytest's rewritten assertions) and, in the sanitized runs, the package's
# sources are compiled once and the bytecode kept: where the environment forbids writing it, every
# worker process and child interpreter of every run would compile them again.
unset PYTHONDONTWRITEBYTECODE

# The processor time, in seconds, of this shell's finished children (and theirs): with the wall
# time it shows how much of a step was waiting for a busy machine.
children_cpu() {
    awk '{ print int(($16 + $17) / 100) }' /proc/$$/stat
}

# timed TITLE START CPU_START: prints how long a step that began at START took.
timed() {
    echo "=== $1: $((SECONDS - $2)) s (processor time $(($(children_cpu) - $3)) s) ==="
}

# test_run TITLE COMMAND...: runs the command under a heading, then prints how long it took.
test_run() {
    local title=$1 start=$SECONDS cpu status=0
    cpu=$(children_cpu)
    shift
    echo "=== $title ==="
    "$@" || status=$?
    timed "$title" "$start" "$cpu"
    return $status
}

# python_for 3.X: prints the path of a CPython 3.X interpreter (python3.X on PATH, or the newest
# pyenv build of 3.X), or fails.
python_for() {
    local candidate
    for candidate in "$(command -v "python$1" || true)" \
        $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1".*/bin/python"$1" 2>/dev/null | sort -rV); do
        [ -n "$candidate" ] || continue
        if [ "$("$candidate" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$1" ]; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}
