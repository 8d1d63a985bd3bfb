#!/usr/bin/env bash
# scripts/format --check: a file laid out as .clang-format says passes, a file
# that differs fails and is named; with ENFORCED=1, every tracked C++ file passes.
#   format_test.sh SOURCE_DIR ENFORCED
set -uo pipefail
root=$1 enforced=$2
W=$(mktemp -d "${TMPDIR:-/tmp}/tv-format-test-XXXXXX")
trap 'rm -rf "$W"' EXIT
cp "$root/.clang-format" "$W/"
. "$(dirname "$0")/check.sh"

cat >"$W/good.cpp" <<'CPP'
namespace tv {

class Counter {
public:
    int next() { return ++value_; }

private:
    int value_ = 0;
};

}  // namespace tv
CPP
sed 's/^    int next/  int next/' "$W/good.cpp" >"$W/bad.cpp"

check "a file in the project's layout passes" "$root/scripts/format" --check "$W/good.cpp"
"$root/scripts/format" --check "$W/good.cpp" "$W/bad.cpp" >"$W/out"
check "a layout difference fails the check" test $? -ne 0
check "the differing file is named, the other is not" \
  bash -c 'grep -qx "$1/bad.cpp" "$2" && ! grep -qx "$1/good.cpp" "$2"' _ "$W" "$W/out"
cp "$W/bad.cpp" "$W/fixed.cpp"
"$root/scripts/format" "$W/fixed.cpp"
check "formatting a file makes it pass" cmp -s "$W/fixed.cpp" "$W/good.cpp"
if [ "$enforced" = 1 ]; then
  check "every tracked C++ file is formatted (run scripts/format)" "$root/scripts/format" --check
fi
[ "$failed" -eq 0 ]
