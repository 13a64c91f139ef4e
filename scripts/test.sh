#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ tests of the chunking core,
# the Python suite, the contract modules on Python 3.10 where one exists, and
# the suite again under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
export HF_HUB_OFFLINE=1 TRANSFORMERS_OFFLINE=1
bash scripts/setup.sh

if [[ -f tests/cpp/test_chunking.cpp ]]; then
  .venv/bin/cmake -S . -B build/cpp-tests -G Ninja -DNORVELTA_CPP_TESTS=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" >/dev/null
  .venv/bin/cmake --build build/cpp-tests >/dev/null
  ./build/cpp-tests/test_chunking
fi

.venv/bin/python -m pytest -q -p no:cacheprovider tests

bash scripts/test_other_pythons.sh

# The same suite against modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
bash scripts/test_sanitized.sh
