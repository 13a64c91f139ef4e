#!/usr/bin/env bash
# Builds the modules with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the C++ tests of the chunking core and the Python suite against them,
# with every Python object allocated by malloc, so that the sanitizer sees
# each one's bounds. Left to the plain run: the leak-count tests (they count
# the small-object allocator's blocks, which malloc does not keep) and the
# type-stub checks (mypy reading files, minutes under the sanitizers).
# The sanitized modules go to build/asan-site, put ahead of .venv on the
# module path; .venv itself is not touched. Needs .venv (scripts/setup.sh).
# Usage: scripts/test_sanitized.sh [pytest arguments,
#        default: tests --ignore=tests/test_leaks.py --ignore=tests/test_stubs.py]
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
site=build/asan-site

# The chunking core alone, in its own build tree.
if [[ -f tests/cpp/test_chunking.cpp ]]; then
  .venv/bin/cmake -S . -B build/cpp-asan -G Ninja -DNORVELTA_CPP_TESTS=ON -DNORVELTA_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" >/dev/null
  .venv/bin/cmake --build build/cpp-asan >/dev/null
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ./build/cpp-asan/test_chunking
fi

.venv/bin/python -m pip install -q --no-build-isolation --no-deps --upgrade \
  -Cbuild-dir=build/asan -Ccmake.define.NORVELTA_SANITIZE=ON \
  -Ccmake.build-type=RelWithDebInfo --target "$site" .

# The interpreter is not instrumented, so the sanitizer runtimes must be
# loaded before anything else: exactly the ones the modules were linked to.
module=$(ls "$site"/norvelta/middleware/embedding/dense_encoder.*.so)
runtimes=$(ldd "$module" | awk '/lib(asan|ubsan)\.so/ {print $3}' | paste -sd: -)
if [[ -z "$runtimes" ]]; then
  echo "$module is not linked to the sanitizer runtimes" >&2
  exit 1
fi
export LD_PRELOAD="$runtimes"
export PYTHONPATH="$PWD/$site${PYTHONPATH:+:$PYTHONPATH}"
# CPython does not free everything at exit, so leak reports would be noise;
# any other finding stops the process.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:print_summary=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The small-object allocator carves objects out of its own arenas, where an
# overrun into a neighbouring object goes unseen.
export PYTHONMALLOC=malloc

.venv/bin/python - <<'EOF'
import importlib, os, sys
for name in ("norvelta.middleware.embedding.dense_encoder",
             "norvelta.middleware.embedding.encoder_base",
             "norvelta.middleware.vectordb.store_base"):
    path = os.path.realpath(importlib.import_module(name).__file__)
    if "/build/asan-site/" not in path:
        sys.exit(f"{name} comes from {path}, not from the sanitized build")
if sys.getallocatedblocks():
    sys.exit("the small-object allocator is on: PYTHONMALLOC=malloc did not take")
EOF

# The sanitizers report on file descriptor 2: pytest must not capture it, or
# a report would vanish with the aborted process.
status=0
if (( $# == 0 )); then
  set -- tests --ignore=tests/test_leaks.py --ignore=tests/test_stubs.py
fi
.venv/bin/python -m pytest -q -p no:cacheprovider --capture=sys "$@" || status=$?
echo "sanitized run: $((SECONDS - start)) s"
exit "$status"
