#!/usr/bin/env bash
# Installs what vorrel needs on a fresh Debian/Ubuntu machine and builds it into .venv.
# Idempotent and quiet: system packages are only installed when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

need_apt=()
dpkg -s liburing-dev >/dev/null 2>&1 || need_apt+=(liburing-dev)
command -v g++ >/dev/null 2>&1 || need_apt+=(g++)
command -v pkg-config >/dev/null 2>&1 || need_apt+=(pkg-config)
if [ ${#need_apt[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "installing system packages: ${need_apt[*]}"
    $sudo apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need_apt[@]}" >/dev/null
fi

python=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$python" -m venv .venv
export PIP_DISABLE_PIP_VERSION_CHECK=1
.venv/bin/python -m pip install -q --upgrade pip 2>&1 | grep -v -i warning || true
# VORREL_SKIP_INSTALL=1: only the system packages and the environment (scripts/build-wheel.sh).
[ "${VORREL_SKIP_INSTALL:-}" = 1 ] && exit 0
extras=${VORREL_EXTRAS:-}
target="."
[ -n "$extras" ] && target=".[$extras]"
echo "building and installing vorrel into .venv"
.venv/bin/python -m pip install -q "$target" 2>&1 | grep -v -i warning || true
.venv/bin/python -c "import vorrel" # fails loudly if the build did not install
