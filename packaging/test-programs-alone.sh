#!/usr/bin/env bash
# -DNTORSA_BUILD_TESTS=OFF: configures the source in a fresh folder with GoogleTest and Google
# Benchmark out of reach, then checks that "all" builds every program and nothing that links
# either of them. Usage: test-programs-alone.sh SOURCE_FOLDER
set -euo pipefail
source="${1:?usage: test-programs-alone.sh SOURCE_FOLDER}"
build="$(mktemp -d /tmp/ntorsa-programs-alone.XXXXXX)"
trap 'rm -rf "$build"' EXIT
fail() { echo "test-programs-alone: $*" >&2; exit 1; }
cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNTORSA_BUILD_TESTS=OFF \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
      >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; fail "configure failed"; }
commands="$(ninja -C "$build" -t commands all)"
built="$(grep -oE ' -o bin/[^ ]+' <<<"$commands" | sed 's| -o bin/||' | sort -u | tr '\n' ' ')"
for program in ntorsa svcctl dmisl dmictl amslib-install ntorsa-machine ntorsa-inventory; do
  [[ " $built" == *" $program "* ]] || fail "\"all\" does not build $program (it builds: $built)"
done
if grep -qiE 'gtest|gmock|libbenchmark' <<<"$commands"; then
  fail "\"all\" still compiles or links GoogleTest or Google Benchmark"
fi
echo "test-programs-alone: ok ($built)"
