#!/usr/bin/env bash
# The whole test suite: C++ unit tests (release build with the vector and the
# portable wavelet kernels, a build without the coder's inline assembly, a
# sanitizer build), then the Python tests against NumPy 1.26 and the newest
# NumPy 2.x from one wheel.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

echo "== C++ tests (release)"
cmake -S . -B build/test-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOLVARINE_BUILD_TESTS=ON -DTOLVARINE_WERROR=ON
cmake --build build/test-release -j "$jobs"
ctest --test-dir build/test-release --output-on-failure --no-tests=error -j "$jobs"

echo "== C++ tests (release, portable wavelet kernels forced)"
TOLVARINE_SCALAR_KERNELS=1 ctest --test-dir build/test-release --output-on-failure --no-tests=error -j "$jobs"

echo "== C++ tests (rANS coder without inline assembly, portable kernels)"
cmake -S . -B build/test-portable -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOLVARINE_BUILD_TESTS=ON -DTOLVARINE_WERROR=ON -DTOLVARINE_NO_INLINE_ASM=ON
cmake --build build/test-portable -j "$jobs"
TOLVARINE_SCALAR_KERNELS=1 ctest --test-dir build/test-portable --output-on-failure --no-tests=error -j "$jobs"

echo "== C++ tests (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/test-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOLVARINE_BUILD_TESTS=ON -DTOLVARINE_WERROR=ON -DTOLVARINE_SANITIZE=ON
cmake --build build/test-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/test-sanitize --output-on-failure --no-tests=error -j "$jobs"

if [ -d tests/python ]; then
  echo "== Python wheel"
  rm -rf build/dist
  python3 -m pip wheel . --no-deps -w build/dist
  wheel=$(ls build/dist/tolvarine-*.whl)
  for numpy_spec in "numpy==1.26.4" "numpy>=2"; do
    echo "== Python tests with $numpy_spec"
    venv="build/venv-$(echo "$numpy_spec" | tr -c 'a-z0-9.' '_')"
    rm -rf "$venv"
    python3 -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip
    "$venv/bin/python" -m pip install --quiet "$numpy_spec" pytest hypothesis numcodecs zarr "dask[array]" distributed \
      soundfile matplotlib tqdm
    "$venv/bin/python" -m pip install --quiet --no-deps "$wheel"
    (cd "$root/tests/python" && "$root/$venv/bin/python" -m pytest -q -p no:cacheprovider .)
  done
fi
echo "== all tests passed"
