#!/usr/bin/env bash
# Sets everything up, with the libraries the benchmark compares against, then runs the benchmark.
# Arguments go to bench/run.py, for example --quick (a few minutes) or --rounds 7.
# Results: bench/results/latest.md and bench/results/latest.png.
set -euo pipefail
cd "$(dirname "$0")/.."
VORREL_EXTRAS=bench bash scripts/setup.sh
exec .venv/bin/python bench/run.py "$@"
