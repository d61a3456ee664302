#!/usr/bin/env bash
# Sets everything up, then runs the demo on the io_uring backend and on the thread-pool fallback.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/demo.py
.venv/bin/python tools/no_io_uring.py examples/demo.py
