# Sourced by the test scripts: how pytest is run, and a timed run with a heading.

# Quiet, no cache in the tree, tests spread over one worker process per core; tests that must not
# run at the same time as each other share an xdist_group and so one worker.
PYTEST_OPTIONS=(-q -p no:cacheprovider -n auto --dist loadgroup)

# test_run TITLE COMMAND...: runs the command under a heading, then prints how long it took.
test_run() {
    local title=$1 start=$SECONDS status=0
    shift
    echo "=== $title ==="
    "$@" || status=$?
    echo "=== $title: $((SECONDS - start)) s ==="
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
