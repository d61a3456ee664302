# Sourced by the scripts that install: pip, quiet and without its warnings (index locations this
# machine lacks, running as root), whose errors still show and whose status is its own, so a failed
# install fails the script.

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore

# quiet_pip PYTHON ARGS...: runs PYTHON's pip with ARGS.
quiet_pip() {
    local python=$1
    shift
    "$python" -m pip -q "$@" 2>&1 | { grep -v '^WARNING: ' || true; }
    return "${PIPESTATUS[0]}"
}
