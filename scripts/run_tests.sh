#!/usr/bin/env bash
# The whole test suite, every test once: the C++ unit tests in a release
# build, then the Python tests against the newest NumPy 2.x.
#
#   bash scripts/run_tests.sh          every test, once (about 10 minutes on two cores)
#   bash scripts/run_tests.sh --full   the full matrix CI runs: also the portable wavelet
#                                      kernels, the installed library, a build without the
#                                      coder's inline assembly, a sanitizer build, and the
#                                      Python tests against NumPy 1.26 from the same wheel
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
full=0
case "${1:-}" in
  --full) full=1 ;;
  "") ;;
  *) echo "usage: bash scripts/run_tests.sh [--full]" >&2; exit 2 ;;
esac

# CMake 3.21+ and Ninja: from PATH, else from PyPI into a tools environment
# kept under build/ (reused while it works).
have_tools() {
  command -v ninja >/dev/null 2>&1 && command -v cmake >/dev/null 2>&1 &&
    cmake -P /dev/stdin >/dev/null 2>&1 <<<'if(CMAKE_VERSION VERSION_LESS 3.21)
message(FATAL_ERROR "old")
endif()'
}
if ! have_tools; then
  tools="$root/build/venv-tools"
  if [ ! -x "$tools/bin/cmake" ] || [ ! -x "$tools/bin/ninja" ]; then
    echo "== CMake and Ninja from PyPI"
    rm -rf "$tools"
    python3 -m venv "$tools"
    "$tools/bin/python" -m pip install --quiet cmake ninja
  fi
  export PATH="$tools/bin:$PATH"
fi

echo "== C++ tests (release)"
cmake -S . -B build/test-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTOLVARINE_BUILD_TESTS=ON -DTOLVARINE_WERROR=ON
cmake --build build/test-release -j "$jobs"
ctest --test-dir build/test-release --output-on-failure --no-tests=error -j "$jobs"

if [ "$full" = 1 ]; then
  echo "== the installed C/C++ library, used through pkg-config and find_package"
  bash scripts/test_install.sh build/test-release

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
fi

if [ -d tests/python ]; then
  echo "== Python wheel"
  rm -rf build/dist
  # Built with HDF5's headers hidden from CMake: the filter plugin needs none,
  # and every wheel must carry it (the HDF5 tests below load it through h5py
  # and h5dump).
  # CI=1: scikit-build-core then waits 40 s rather than 10 for `cmake
  # --version`, which a loaded machine can take (it then ignores CMake).
  CI=1 CMAKE_ARGS="-DCMAKE_IGNORE_PATH=/usr/include/hdf5/serial;/usr/include/hdf5 -DCMAKE_DISABLE_FIND_PACKAGE_HDF5=ON" \
    python3 -m pip wheel . --no-deps -w build/dist
  wheel=$(ls build/dist/tolvarine-*.whl)
  python3 -c 'import sys, zipfile; sys.exit("tolvarine/hdf5_plugin/libtolvarine_h5filter.so" not in zipfile.ZipFile(sys.argv[1]).namelist())' "$wheel" || {
    echo "the wheel carries no HDF5 filter plugin"; exit 1; }
  requirements=(pytest pytest-random-order pytest-timeout hypothesis numcodecs zarr "dask[array]" distributed soundfile matplotlib tqdm h5py mypy)
  numpy_specs=("numpy>=2")
  [ "$full" = 1 ] && numpy_specs=("numpy==1.26.4" "numpy>=2")
  for numpy_spec in "${numpy_specs[@]}"; do
    echo "== Python tests with $numpy_spec"
    venv="build/venv-$(echo "$numpy_spec" | tr -c 'a-z0-9.' '_')"
    # Reused while the interpreter and the requirements are the ones it was made with.
    stamp="$(python3 -VV) | $numpy_spec ${requirements[*]}"
    if [ ! -f "$venv/.requirements" ] || [ "$(cat "$venv/.requirements")" != "$stamp" ] || \
       ! "$venv/bin/python" -c "import numpy" >/dev/null 2>&1; then
      rm -rf "$venv"
      python3 -m venv "$venv"
      "$venv/bin/python" -m pip install --quiet --upgrade pip
      "$venv/bin/python" -m pip install --quiet "$numpy_spec" "${requirements[@]}"
      echo "$stamp" > "$venv/.requirements"
    else
      echo "   (reusing $venv: requirements unchanged)"
    fi
    "$venv/bin/python" -m pip install --quiet --no-deps --force-reinstall "$wheel"
    # In a random order: no test may lean on another having run first.
    (cd "$root/tests/python" && "$root/$venv/bin/python" -m pytest -q -p no:cacheprovider --random-order --timeout=300 .)
  done
fi
echo "== all tests passed"
