#!/usr/bin/env bash
# Sets everything up, with the libraries the benchmark compares against, then runs the benchmark.
# Arguments go to bench/run.py, for example --quick (a few minutes) or --rounds 7.
# Results: bench/results/latest.md and bench/results/latest.png; then bench/loading.py's
# device-speed comparisons (against fio, NumPy and aiofiles) in bench/results/loading.md.
set -euo pipefail
cd "$(dirname "$0")/.."
VORREL_EXTRAS=bench bash scripts/setup.sh
if ! command -v fio >/dev/null; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        apt-get install -y -q fio >/dev/null
    else
        echo "fio is not installed: bench/loading.py leaves its comparison out" >&2
    fi
fi
status=0
.venv/bin/python bench/run.py "$@" || status=$?
rounds=3
case " $* " in *" --quick "*) rounds=1 ;; esac
.venv/bin/python bench/loading.py --rounds "$rounds" || status=$?
exit "$status"
