#!/usr/bin/env bash
# eslint over the page (ui/) and the page tests (tests/ui); any finding fails.
# Usage: lint_eslint.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
source_dir=$(cd "${2:?usage: lint_eslint.sh BUILD_DIR SOURCE_DIR}" && pwd)
cd "$source_dir"

if [ ! -x node_modules/.bin/eslint ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
node_modules/.bin/eslint --max-warnings 0 ui tests/ui
echo "eslint: ui and tests/ui are clean"
