#!/usr/bin/env bash
# Sets everything up and runs the benchmark. Usage: scripts/bench.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python scripts/benchmark.py "$@"
