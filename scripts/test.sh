#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ tests of the chunking core,
# the Python suite, the contract modules on every other Python from 3.10 on
# that pyenv has (with a compile check of the embedder module), and the suite
# again under the sanitizers. Each part prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
bash scripts/setup.sh
echo "setup: $((SECONDS - start)) s"

if [[ -f tests/cpp/test_chunking.cpp ]]; then
  step=$SECONDS
  .venv/bin/cmake -S . -B build/cpp-tests -G Ninja -DNORVELTA_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" >/dev/null
  .venv/bin/cmake --build build/cpp-tests >/dev/null
  ./build/cpp-tests/test_chunking
  echo "C++ tests: $((SECONDS - step)) s"
fi

step=$SECONDS
.venv/bin/python -m pytest -q -p no:cacheprovider tests
echo "main suite: $((SECONDS - step)) s"

bash scripts/test_other_pythons.sh

# The same suite against modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
bash scripts/test_sanitized.sh
echo "all tests: $((SECONDS - start)) s"
