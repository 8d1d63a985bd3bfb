#!/usr/bin/env bash
# scripts/check-layers: the source tree keeps its layer order, and the check
# fails on a scratch tree whose lower folder includes a higher one, or that holds
# a folder with no place in the order.
#   check_layers_test.sh SOURCE_DIR
set -uo pipefail
root=$1
check=$root/scripts/check-layers
W=$(mktemp -d "${TMPDIR:-/tmp}/tv-layers-test-XXXXXX")
trap 'rm -rf "$W"' EXIT
. "$(dirname "$0")/check.sh"

check "the source tree has no upward include" "$check" "$root/src" >/dev/null

# A scratch tree: name PATH=LINE... ; each file holds its include line.
tree() {
  rm -rf "$W/src"
  local spec
  for spec in "$@"; do
    mkdir -p "$(dirname "$W/src/${spec%%=*}")"
    printf '%s\n' "${spec#*=}" >"$W/src/${spec%%=*}"
  done
}
fails_naming() {  # fails_naming TEXT: the check fails and its output holds TEXT
  ! "$check" "$W/src" >"$W/out" && grep -qF -- "$1" "$W/out"
}
passes() { "$check" "$W/src" >"$W/out"; }

tree 'app/a.hpp=#pragma once' 'platform/b.cpp=#include "app/a.hpp"'
check "platform including the program is refused" fails_naming 'platform/b.cpp:1: includes app/a.hpp'
tree 'platform/a.hpp=#pragma once' 'platform/window/b.cpp=#include "platform/a.hpp"'
check "a subfolder placed above its parent's layer may include that layer" passes
tree 'framework/a.hpp=#pragma once' 'platform/window/gtk_desktop.cpp=#include "framework/a.hpp"' \
  'platform/window/other.cpp=#include "framework/a.hpp"'
check "only the listed file may include upward" fails_naming 'platform/window/other.cpp:1: includes framework/a.hpp'
check "the listed file is not named" bash -c '! grep -q gtk_desktop "$1"' _ "$W/out"
tree 'platform/window/a.hpp=#pragma once' 'platform/b.cpp=#include "platform/window/a.hpp"'
check "the longest folder decides a file's layer" fails_naming 'platform/b.cpp:1: includes platform/window/a.hpp'
tree 'platform/a.hpp=#pragma once' 'newfolder/b.cpp=#include "platform/a.hpp"'
check "a folder with no place in the order is refused" fails_naming 'folder newfolder has no place'
tree 'platform/a.hpp=#pragma once' 'audio/b.cpp=  #  include "platform/a.hpp"' 'audio/c.cpp=#include <lib/not_ours.hpp>'
check "downward and angle-bracket includes pass" passes

[ "$failed" -eq 0 ]
