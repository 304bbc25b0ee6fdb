#!/usr/bin/env bash
# The include check on a tree of three rooms: what it must let pass and what it must name.
# usage: check_rooms_test.sh CHECK_ROOMS_PY
set -euo pipefail
check=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t"/{low,mid,top,bench,platform/src,platform/include/platform}
echo '#pragma once' >"$t/low/low.h"
echo '#pragma once' >"$t/platform/src/private.h"
printf '#include "low/low.h"\n#include <platform/ke.h>\n#include <linux/netfilter.h>\n' >"$t/mid/mid.h"
printf '#include "mid/mid.h"\n' >"$t/top/top.cpp"
rooms=$t/rooms.txt
printf 'platform=platform=\nlow=low=\nmid=mid=low,platform\ntop=top=mid\n' >"$rooms"
fail=0
expect() {  # expect STATUS PATTERN: the check's exit status, and a line of its output
    local want=$1 pattern=$2 out status=0
    out=$(python3 "$check" "$t" "$rooms" 2>&1) || status=$?
    if [[ $status != "$want" ]] || ! grep -q -- "$pattern" <<<"$out"; then
        echo "FAIL: wanted status $want and '$pattern', got $status:"; echo "$out"; fail=1
    fi
}
expect 0 "4 rooms include only what they declare"
printf '#include "low/low.h"\n' >>"$t/top/top.cpp"
expect 1 'top/top.cpp: includes "low/low.h" of room low, which top does not declare'
printf 'platform=platform=\nlow=low=\nmid=mid=low,platform\ntop=top=mid,low\n' >"$rooms"
expect 0 "4 rooms include only what they declare"
printf '#include <low/low.h>\n' >"$t/low/other.h"
printf '#include "platform/testing.h"\n' >>"$t/mid/mid.h"
expect 1 'mid/mid.h: includes "platform/testing.h", the controls only tests use'
sed -i '$d' "$t/mid/mid.h"
printf '#include "private.h"\n' >"$t/bench/b.cpp"
expect 1 "bench/b.cpp: includes the stand-in's private header \"private.h\""
printf '#include "tests/x/fixture.h"\n' >"$t/bench/b.cpp"
expect 1 'bench/b.cpp: includes the test source "tests/x/fixture.h"'
exit $fail
