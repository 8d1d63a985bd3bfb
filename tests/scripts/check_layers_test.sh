#!/usr/bin/env bash
# scripts/check-layers: the source tree keeps its layer order, and the check
# fails on a scratch tree whose lower folder includes a higher one, that holds a
# folder with no place in the order, or whose subsystem includes a framework
# header the guide does not name for it.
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

# The framework headers of the scratch trees below.
fw=('framework/api.hpp=#pragma once' 'framework/waits.hpp=#pragma once' 'framework/window.hpp=#pragma once'
    'framework/main_thread.hpp=#pragma once' 'framework/runtime.hpp=#pragma once' 'framework/plugins/p.hpp=#pragma once')
tree "${fw[@]}" 'audio/a.cpp=#include "framework/api.hpp"' 'mic/b.hpp=#include "framework/waits.hpp"' \
  'window_overlay/c.cpp=#include "framework/window.hpp"' 'window_overlay/d.hpp=#include "framework/main_thread.hpp"' \
  'app/e.cpp=#include "framework/runtime.hpp"' 'framework/plugins/f.cpp=#include "framework/runtime.hpp"'
check "subsystems may include the framework headers the guide names" passes
for sub in audio mic upload session_limit auth; do
  tree "${fw[@]}" "$sub/a.cpp=#include \"framework/runtime.hpp\""
  check "$sub including another framework header is refused" fails_naming \
    "$sub/a.cpp:1: includes framework/runtime.hpp (not a framework header $sub sees)"
done
tree "${fw[@]}" 'mic/a.cpp=#include "framework/window.hpp"'
check "the overlay's own framework headers stay the overlay's" fails_naming 'mic/a.cpp:1: includes framework/window.hpp'
tree "${fw[@]}" 'window_overlay/a.cpp=#include "framework/runtime.hpp"'
check "the overlay including another framework header is refused" fails_naming \
  'window_overlay/a.cpp:1: includes framework/runtime.hpp'
tree "${fw[@]}" 'audio/a.cpp=#include "framework/plugins/p.hpp"'
check "a plug-in header is a framework header too" fails_naming 'audio/a.cpp:1: includes framework/plugins/p.hpp'
tree "${fw[@]}" 'encoder/a.cpp=#include "framework/api.hpp"'
check "the encoder sees no framework header" fails_naming 'encoder/a.cpp:1: includes framework/api.hpp'
check "the count of each kind ends the output" grep -q '^layers: 1 upward includes, 0 framework headers outside' "$W/out"

[ "$failed" -eq 0 ]
