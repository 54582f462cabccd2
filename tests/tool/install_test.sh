#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the README's quick
# start in C against it twice, through find_package(NaroResample CONFIG) and
# through pkg-config, then runs both programs.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER LIBDIR [EXTRA_C_FLAGS]
set -euo pipefail
build=$1 src=$2 cc=$3 libdir=$4 flags=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

# The header, and the library under its full version with the SONAME links.
[ -f "$prefix/include/naro_resample.h" ] || fail "header not installed"
lib=$prefix/$libdir
[ -f "$lib/libnaroresample.so.1.0.3" ] && [ ! -L "$lib/libnaroresample.so.1.0.3" ] || fail "libnaroresample.so.1.0.3 missing"
[ "$(readlink "$lib/libnaroresample.so.1")" = libnaroresample.so.1.0.3 ] || fail "libnaroresample.so.1 link"
[ "$(readlink "$lib/libnaroresample.so")" = libnaroresample.so.1 ] || fail "libnaroresample.so link"
soname=$(objdump -p "$lib/libnaroresample.so.1.0.3" | awk '/SONAME/ {print $2}')
[ "$soname" = libnaroresample.so.1 ] || fail "SONAME is '$soname'"
# The licence travels with the package: the text beside the CMake package,
# named in its config file and in the pkg-config file.
cmake_dir=$lib/cmake/NaroResample
grep -q "MIT License" "$cmake_dir/LICENSE" || fail "LICENSE not installed beside the CMake package"
grep -q 'NaroResample_LICENSE "MIT"' "$cmake_dir/NaroResampleConfig.cmake" || fail "CMake package names no licence"
grep -qx "License: MIT" "$lib/pkgconfig/naroresample.pc" || fail "naroresample.pc names no licence"
speed=0
if [ -e "$build/libnarospeed.so" ]; then
  # The speed estimator: header, library, SONAME links, in the CMake package.
  speed=1
  [ -f "$prefix/include/naro_speed.h" ] || fail "naro_speed.h not installed"
  [ -f "$lib/libnarospeed.so.1.0.0" ] && [ ! -L "$lib/libnarospeed.so.1.0.0" ] || fail "libnarospeed.so.1.0.0 missing"
  [ "$(readlink "$lib/libnarospeed.so.1")" = libnarospeed.so.1.0.0 ] || fail "libnarospeed.so.1 link"
  [ "$(readlink "$lib/libnarospeed.so")" = libnarospeed.so.1 ] || fail "libnarospeed.so link"
fi
if [ -e "$build/bin/naro-track" ]; then
  # Installed next to the library, the tool finds it without any path set.
  "$prefix/bin/naro-track" --version | grep -q "naroresample 1.0.3" || fail "installed naro-track does not run"
  if [ $speed = 1 ]; then
    # ... and the speed library: the demo's recording tracked without its pulses.
    (cd "$work" && env -u LD_LIBRARY_PATH "$prefix/bin/naro-track" --demo -o demo -q \
      && env -u LD_LIBRARY_PATH "$prefix/bin/naro-track" demo/run-up.wav --track 0,1 --speed-from 1 \
           --speed-orders 2 --rpm-range 400:7000 -o demo/est -q --no-progress) || fail "installed naro-track --speed-from does not run"
    [ -s "$work/demo/est-speed.csv" ] || fail "installed naro-track wrote no speed curve"
  fi
fi

# The program: the C code block of the README's quick start.
awk '/^## Quick start in C/ {s=1} s && /^```c/ {c=1; next} c && /^```/ {exit} c {print}' \
  "$src/README.md" > "$work/quickstart.c"
[ -s "$work/quickstart.c" ] || fail "README.md has no C code block under '## Quick start in C'"

# 1. CMake package.
mkdir "$work/consumer"
cat > "$work/consumer/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.16)
project(quickstart C)
find_package(NaroResample 1.0 CONFIG REQUIRED)
add_executable(quickstart ../quickstart.c)
target_link_libraries(quickstart PRIVATE NaroResample::naroresample m)
CM
if [ $speed = 1 ]; then
  # The speed estimator through the same package.
  printf '%s\n' '#include <naro_speed.h>' '#include <stdio.h>' \
    'int main(void) { NAROSpeed_settings s; if (NAROSpeed_default_settings(&s) != 0) return 1;' \
    '  printf("lost below %g\n", s.lost_confidence); return 0; }' > "$work/speed.c"
  cat >> "$work/consumer/CMakeLists.txt" <<CM
add_executable(speed ../speed.c)
target_link_libraries(speed PRIVATE NaroResample::narospeed)
CM
fi
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-std=c99 -Wall -Wextra -Werror $flags" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null || fail "find_package(NaroResample CONFIG) failed"
cmake --build "$work/consumer/build" >/dev/null || fail "building against the CMake package failed"
out=$("$work/consumer/build/quickstart") || fail "the program built with the CMake package failed"
echo "$out" | tail -1
echo "$out" | grep -Eq '^[1-9][0-9]* records of [0-9]+ points$' || fail "unexpected output: $out"
if [ $speed = 1 ]; then
  [ "$("$work/consumer/build/speed")" = "lost below 0.5" ] || fail "the speed program built with the CMake package failed"
fi

# 2. pkg-config.
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion naroresample)" = 1.0.3 ] || fail "pkg-config version"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror $flags "$work/quickstart.c" -o "$work/quickstart-pc" \
  $(pkg-config --cflags --libs naroresample) -lm || fail "building with pkg-config failed"
out2=$(LD_LIBRARY_PATH=$lib "$work/quickstart-pc") || fail "the program built with pkg-config failed"
[ "$out" = "$out2" ] || fail "the two builds print different results"
echo "install test passed"
