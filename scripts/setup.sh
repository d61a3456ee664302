#!/usr/bin/env bash
# Installs what vorrel needs on a fresh Debian/Ubuntu machine and builds it into .venv.
# Idempotent and quiet: system packages are only installed when missing, and vorrel is only
# rebuilt when its sources, build files or the requested extras changed (then incrementally, in
# build/<wheel tag>). PYTHON picks the interpreter (python3 by default) and VORREL_VENV the
# environment (.venv by default); VORREL_EXTRAS names extras to install (test, typecheck, bench).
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
venv=${VORREL_VENV:-.venv}
py=$venv/bin/python
[ -x "$py" ] || "$python" -m venv "$venv"
source scripts/quiet-pip.sh
# VORREL_SKIP_INSTALL=1: only the system packages and the environment (scripts/build-wheel.sh).
if [ "${VORREL_SKIP_INSTALL:-}" = 1 ]; then
    quiet_pip "$py" install --upgrade pip
    exit 0
fi

# What the installed build was made from, and with which extras. Nothing changed: nothing to do.
sources=$(find CMakeLists.txt pyproject.toml README.md LICENSE src python -type f \
    ! -path '*/__pycache__/*' ! -name '*.pyc' -print0 | sort -z | xargs -0 sha256sum | sha256sum)
stamp=$venv/vorrel-build-stamp
wanted=$(tr ', ' '\n\n' <<<"${VORREL_EXTRAS:-}" | sed '/^$/d' | sort -u)
if [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$sources" ]; then
    missing=$(comm -23 <(echo "$wanted") <(tail -n +2 "$stamp" | sort -u) | sed '/^$/d')
    if [ -z "$missing" ] && "$py" -c "import vorrel" 2>/dev/null; then
        echo "vorrel in $venv is up to date"
        exit 0
    fi
fi
# Extras installed before are kept, so that the demo after the tests does not rebuild.
[ -f "$stamp" ] && wanted=$(printf '%s\n%s\n' "$wanted" "$(tail -n +2 "$stamp")" | sed '/^$/d' | sort -u)
rm -f "$stamp"

quiet_pip "$py" install --upgrade pip
# The build's own requirements (pyproject.toml's build-system) live in the environment and the
# build runs without isolation, so that build/<wheel tag> is reused and only what changed is
# compiled again.
quiet_pip "$py" install "scikit-build-core>=0.11" "nanobind>=2.4" cmake ninja
target="."
[ -n "$wanted" ] && target=".[$(paste -sd, <<<"$wanted")]"
echo "building and installing vorrel into $venv ($($py -c 'import sys; print(sys.version.split()[0])'))"
quiet_pip "$py" install --no-build-isolation "$target"
$py -c "import vorrel" # fails loudly if the build did not install
printf '%s\n%s\n' "$sources" "$wanted" >"$stamp"
