#!/usr/bin/env bash
# The live page in headless chromium: playwright-core installed from the npm
# registry by its package-lock.json (no browser download; the system's
# /usr/bin/chromium drives the page). Exit 77 (skipped) when chromium or
# node is missing.
#   run.sh NARO_TRACK SOURCE_DIR WORK_DIR PYTHON_DIR
set -euo pipefail
tool=$1 src=$2 work=$3 pydir=$4
if [ ! -x /usr/bin/chromium ] || ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skipped: needs /usr/bin/chromium, node and npm (scripts/install-deps test)"
  exit 77
fi
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$src/live_page_test.mjs" "$work/"
cd "$work"
# Installed again only when the lock file changed.
if ! cmp -s package-lock.json node_modules/.naro-installed-lock 2>/dev/null; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.naro-installed-lock
fi
rm -rf output
node live_page_test.mjs "$tool" "$work/output"
PYTHONPATH=$pydir PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 "$src/compare_map.py" "$work/output"
echo "screenshot: $work/output/live-page.png"
