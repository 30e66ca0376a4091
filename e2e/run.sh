#!/usr/bin/env bash
# Runs the browser and native-window tests against build/test/quillmark (or $QUILLMARK_EXE).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund >/dev/null
fi
exec node --test --test-concurrency=1 tests/
