#!/usr/bin/env bash
# The length check on a small tree: a function of 100 lines passes, one of 101 is named with its
# file, line and length, and one in tests/ is never counted.
# usage: long_functions_test.sh LONG_FUNCTIONS_PY
set -euo pipefail
check=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t/room" "$t/tests"
body() {  # body NAME LINES: a function NAME spanning LINES lines, signature to closing brace
    echo "int $1() {"
    for ((i = 0; i < $2 - 3; ++i)); do echo "    int v$i = $i;"; done
    echo "    return 0;"
    echo "}"
}
body fits 100 >"$t/room/a.cpp"
body in_a_test 150 >"$t/tests/t.cpp"
fail=0
out=$(python3 "$check" "$t" 2>&1) || { echo "FAIL: 100 lines refused: $out"; fail=1; }
body too_long 101 >"$t/room/b.cpp"
status=0
out=$(python3 "$check" "$t" 2>&1) || status=$?
[[ $status == 1 ]] || { echo "FAIL: 101 lines not refused ($status)"; fail=1; }
grep -q "room/b.cpp:1: too_long is 101 lines" <<<"$out" || { echo "FAIL: not named: $out"; fail=1; }
grep -q "in_a_test\|fits" <<<"$out" && { echo "FAIL: counted what it must not: $out"; fail=1; }
python3 "$check" "$t" --warn >/dev/null 2>&1 || { echo "FAIL: --warn failed"; fail=1; }
exit $fail
