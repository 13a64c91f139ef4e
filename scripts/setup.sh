#!/usr/bin/env bash
# Creates .venv (if needed), installs what the project needs and builds the
# extension modules into it. Usage: scripts/setup.sh [requirements-file]
set -euo pipefail
cd "$(dirname "$0")/.."
requirements="${1:-requirements-test.txt}"
python="${PYTHON:-}"
if [[ -z "$python" ]]; then
  python="$(command -v python3.11 || command -v python3)"
fi
if [[ ! -x .venv/bin/python ]]; then
  "$python" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
# torch first and pinned, so nothing else can pull another build of it.
.venv/bin/python -m pip install -q torch==2.13.0
.venv/bin/python -m pip install -q -r "$requirements"
.venv/bin/python -m pip install -q --no-build-isolation --no-deps .
