#!/usr/bin/env bash
# Creates .venv (if needed), installs what the project needs and builds the
# extension modules into it. Usage: scripts/setup.sh [requirements-file]
# Does nothing when .venv already holds a set-up of the same sources and
# requirements, so later runs need neither time nor a package index.
set -euo pipefail
cd "$(dirname "$0")/.."
requirements="${1:-requirements-test.txt}"
python="${PYTHON:-}"
if [[ -z "$python" ]]; then
  python="$(command -v python3.11 || command -v python3)"
fi

# What a set-up depends on: the build files, the requirements, the sources
# and the Python packages (stubs included) that the build installs.
stamp=.venv/.setup-stamp
fingerprint() {
  {
    echo "requirements: $requirements"
    find CMakeLists.txt pyproject.toml requirements*.txt src python -type f -print0 |
      LC_ALL=C sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
}
current=$(fingerprint)
if [[ -x .venv/bin/python && -f "$stamp" && "$(cat "$stamp")" == "$current" ]]; then
  exit 0
fi

if [[ ! -x .venv/bin/python ]]; then
  "$python" -m venv .venv
fi
rm -f "$stamp"
.venv/bin/python -m pip install -q --upgrade pip
# torch first and pinned, so nothing else can pull another build of it.
.venv/bin/python -m pip install -q torch==2.13.0
.venv/bin/python -m pip install -q -r "$requirements"
.venv/bin/python -m pip install -q --no-build-isolation --no-deps .
echo "$current" > "$stamp"
