#!/usr/bin/env bash
# docs/architecture.md lists every environment variable the program reads: each
# name that src/ hands to getenv as text, or through a constant named k...Var or
# k...Variable, and each XDG base folder it asks for.
#   env_table_test.sh SOURCE_DIR
set -uo pipefail
root=$1
names=$({
  grep -rhoE 'getenv\("[A-Za-z0-9_]+"' "$root/src" | sed -E 's/^.*\("//; s/"$//'
  grep -rhoE 'k[A-Za-z]*(Var|Variable)[A-Za-z]* = "[A-Za-z0-9_]+"' "$root/src" | sed -E 's/^.*= "//; s/"$//'
  grep -rhoE '(xdg_base|app_dir)\("[A-Za-z0-9_]+"' "$root/src" | sed -E 's/^.*\("//; s/"$//'
} | sort -u)
table=$(sed -n '/^## Environment variables/,/^## Tests/p' "$root/docs/architecture.md")
if [ -z "$names" ] || [ -z "$table" ]; then
  echo "env_table: found no variables in src/ or no table in docs/architecture.md"
  exit 1
fi
missing=0
for n in $names; do
  if ! grep -qE "\`$n(=[^\`]*)?\`" <<<"$table"; then
    echo "env_table: $n is read by the program but not listed in docs/architecture.md"
    missing=1
  fi
done
exit $missing
