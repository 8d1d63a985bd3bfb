#!/usr/bin/env bash
# Builds the page and the resolved application manifest, without the network:
# it uses the packages that scripts/setup installed (npm ci) in node_modules.
#   frontend/build.sh [--out-dir DIR] [--manifest FILE]
# DIR (default frontend/dist) receives exactly the files to embed; FILE
# (default frontend/build-out/app-manifest.json) the manifest with the policy,
# access rules and updater settings resolved from manifest/app.config.json and
# the build settings in the environment (TOLLIVANCE_FRONTEND_SERVICE_ORIGIN,
# TOLLIVANCE_UPDATE_ORIGIN, TOLLIVANCE_UPDATER_PUBKEY,
# TOLLIVANCE_PAYMENT_PUBLISHABLE_KEY, VITE_SENTRY_DSN). Both are written only when the build succeeds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out_dir=$here/dist
manifest=$here/build-out/app-manifest.json
while (($#)); do
  case "$1" in
    --out-dir) out_dir=$2; shift 2 ;;
    --manifest) manifest=$2; shift 2 ;;
    *) echo "build.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$out_dir" in /*) ;; *) out_dir=$PWD/$out_dir ;; esac
case "$manifest" in /*) ;; *) manifest=$PWD/$manifest ;; esac

if [ ! -x "$here/node_modules/.bin/vite" ]; then
  echo "build.sh: frontend/node_modules is missing; run scripts/setup (npm ci) first" >&2
  exit 1
fi

cd "$here"
export npm_config_offline=true npm_config_update_notifier=false
stage=$(mktemp -d "${TMPDIR:-/tmp}/tv-frontend-XXXXXX")
trap 'rm -rf "$stage"' EXIT
node_modules/.bin/tsc --noEmit -p .
node_modules/.bin/vite build --logLevel warn --outDir "$stage/dist" --emptyOutDir
node manifest/write.mjs "$stage/app-manifest.json"

mkdir -p "$(dirname "$out_dir")" "$(dirname "$manifest")"
rm -rf "$out_dir"
mv "$stage/dist" "$out_dir"
mv "$stage/app-manifest.json" "$manifest"
