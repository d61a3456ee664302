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
