#!/usr/bin/env bash
# The platform runs Python 3.10: build the two contract modules for it and
# run their tests there, when a 3.10 interpreter is on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
python310=""
if command -v pyenv >/dev/null 2>&1; then
  for v in $(pyenv versions --bare 2>/dev/null); do
    if [[ "$v" == 3.10* ]]; then python310="$(pyenv root)/versions/$v/bin/python3.10"; fi
  done
fi
[[ -z "$python310" ]] && python310="$(command -v python3.10 || true)"
if [[ -z "$python310" || ! -x "$python310" ]]; then
  echo "No Python 3.10 on this machine: skipping the contract modules on 3.10"
  exit 0
fi
venv=build/venv310
[[ -x "$venv/bin/python" ]] || "$python310" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja pytest
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps \
  -Ccmake.define.NORVELTA_CONTRACTS_ONLY=ON -Cbuild-dir=build/py310 .
"$venv/bin/python" -m pytest -q -p no:cacheprovider tests/test_contracts.py tests/test_module_startup.py
