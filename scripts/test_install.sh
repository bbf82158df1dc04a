#!/usr/bin/env bash
# Installs the library from a CMake build tree into a temporary prefix, then
# builds and runs consumers of the installed tree only: the C header alone as
# strict C11, the C example through pkg-config (shared and static library),
# and the C++ example through find_package(Tolvarine).
#   bash scripts/test_install.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: test_install.sh BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name tolvarine.pc)
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH="$(dirname "$pc")"
cc=${CC:-cc}

echo "== the C header as C11, -Wall -Wextra -pedantic -Werror"
printf '#include <tolvarine/tolvarine.h>\nint main(void) { tolv_options o; tolv_options_init(&o); return (int)tolv_is_error(tolv_compress_bound(1)); }\n' \
  > "$work/header.c"
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags tolvarine) -c "$work/header.c" -o "$work/header.o"

echo "== C example through pkg-config, shared library"
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror examples/c/roundtrip.c $(pkg-config --cflags --libs tolvarine) -lm \
  -o "$work/roundtrip-shared"
LD_LIBRARY_PATH="$libdir" "$work/roundtrip-shared"

echo "== C example through pkg-config, static library"
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror examples/c/roundtrip.c $(pkg-config --cflags tolvarine) \
  "$libdir/libtolvarine.a" $(pkg-config --static --libs-only-l tolvarine | sed 's/-ltolvarine//') \
  -o "$work/roundtrip-static"
"$work/roundtrip-static"

echo "== C streaming example through pkg-config"
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror examples/c/stream.c $(pkg-config --cflags --libs tolvarine) -lm \
  -o "$work/stream"
(cd "$work" && LD_LIBRARY_PATH="$libdir" ./stream)

echo "== C++ example through find_package(Tolvarine)"
cmake -S examples/cpp -B "$work/cpp" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cpp" >/dev/null
"$work/cpp/roundtrip"
