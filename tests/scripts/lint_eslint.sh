#!/usr/bin/env bash
# eslint over the window's page (ui/), the phone page's script (src/), the
# page tests (tests/ui) and the other browser tests (tests/scripts); any
# finding fails.
# Usage: lint_eslint.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${2:?usage: lint_eslint.sh BUILD_DIR SOURCE_DIR}" && pwd)
cd "$source_dir"

if [ ! -x node_modules/.bin/eslint ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
node_modules/.bin/eslint --max-warnings 0 ui src tests/ui tests/scripts
echo "eslint: ui, src, tests/ui and tests/scripts are clean"
