#!/usr/bin/env bash
# A configure as a user without GoogleTest and without the netfilter libraries runs it: it succeeds,
# says what the real host's backend is missing, and still has both tools to build. (`make reduced`
# builds them.)
# usage: reduced_configure.sh CMAKE SOURCE_DIR SCRATCH_DIR
set -euo pipefail
cmake=$1 src=$2 dir=$3
rm -rf "$dir"
mkdir -p "$dir/no-pkgconfig"
log=$dir/configure.log
if ! PKG_CONFIG_LIBDIR=$dir/no-pkgconfig "$cmake" -S "$src" -B "$dir/build" -DMIRLTS_TESTS=OFF \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DMIRLTS_LTO=OFF >"$log" 2>&1; then
    cat "$log"
    echo "FAIL: the reduced configure failed"
    exit 1
fi
fail=0
# CMake wraps a warning's lines.
tr -s ' \n' '  ' <"$log" | grep -q "backend (--backend linux) is not built: missing libmnl, libnetfilter_queue, libnetfilter_conntrack" \
    || { echo "FAIL: the configure does not say what the real host's backend is missing"; fail=1; }
targets=$("$cmake" --build "$dir/build" --target help)
for t in mirlts-host mirltsctl; do
    grep -Eq "^(\.\.\. )?$t(:|$)" <<<"$targets" || { echo "FAIL: no target $t"; fail=1; }
done
for t in linuxhost driver_tests; do
    grep -Eq "^(\.\.\. )?$t(:|$)" <<<"$targets" && { echo "FAIL: target $t configured"; fail=1; }
done
((fail)) && { cat "$log"; exit 1; }
rm -rf "$dir"
echo "reduced configure: both tools, no tests, no real host backend"
