#!/usr/bin/env bash
# The package admits Python 3.10 and later, while the main suite runs on the
# interpreter of .venv. For every other 3.x from 3.10 on that pyenv has (the
# newest patch release of each): build the two contract modules for it and run
# their tests there, and compile the embedder module against its headers (a
# compile check: torch is only installed for the main interpreter).
# Each interpreter gets its own venv and build trees in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

main=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')

# Newest installed patch release of each 3.x >= 3.10, plain CPython releases only.
declare -A newest=()
if command -v pyenv >/dev/null 2>&1; then
  root=$(pyenv root)
  while read -r v; do
    [[ "$v" =~ ^3\.([0-9]+)\.[0-9]+$ ]] || continue
    (( BASH_REMATCH[1] >= 10 )) || continue
    minor="3.${BASH_REMATCH[1]}"
    [[ "$minor" == "$main" ]] && continue
    newest[$minor]="$root/versions/$v/bin/python$minor"
  done < <(pyenv versions --bare 2>/dev/null | sort -V)
fi
if (( ${#newest[@]} == 0 )); then
  echo "No Python 3.10 or later besides $main in pyenv: skipping the other Pythons"
  exit 0
fi

for minor in $(printf '%s\n' "${!newest[@]}" | sort -V); do
  python="${newest[$minor]}"
  if [[ ! -x "$python" ]]; then
    echo "Python $minor: $python is missing, skipping it"
    continue
  fi
  tag=py${minor/./}
  step=$SECONDS
  echo "== Python $minor ($python)"
  venv=build/venv${minor/./}
  [[ -x "$venv/bin/python" ]] || "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" cmake ninja pytest
  "$venv/bin/python" -m pip install -q --no-build-isolation --no-deps \
    -Ccmake.define.NORVELTA_CONTRACTS_ONLY=ON -Cbuild-dir="build/$tag" .
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests/test_contracts.py tests/test_module_startup.py
  # All three modules, built into a wheel that is never installed; a warning
  # from this interpreter's headers fails the check.
  "$venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps \
    -Ccmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON \
    -Cbuild-dir="build/$tag-full" -w "build/$tag-wheel" .
  echo "Python $minor: $((SECONDS - step)) s"
done
echo "other Pythons: $((SECONDS - start)) s"
