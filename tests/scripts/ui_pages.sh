#!/usr/bin/env bash
# Page tests of the front end: headless Chromium loads ui/ from a loopback
# static server with a fake of the window shell's bridge (node --test).
# Screenshots go to BUILD_DIR/artifacts/ui/.
# Usage: ui_pages.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
cd "$source_dir"

if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/vazirmatn ] || [ ! -d node_modules/axe-core ] || [ ! -d node_modules/eslint ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
bash scripts/copy-fonts

export ZARVIN_SOURCE_DIR="$source_dir"
# The native side's texts and window counters, as the build wrote them.
export ZARVIN_NATIVE_TEXTS="$build_dir/native-texts.json"
export ZARVIN_UI_ARTIFACTS="$build_dir/artifacts/ui"
mkdir -p "$ZARVIN_UI_ARTIFACTS"
exec node --test tests/ui/*.test.js
