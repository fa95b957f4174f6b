#!/usr/bin/env bash
# Installs the node modules of the browser tests (tests/browser) with `npm ci` when they are
# missing or package-lock.json changed since the last install; does nothing otherwise.
# Only playwright-core is installed: the tests drive Debian's /usr/bin/chromium, never a
# downloaded browser.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/tests/browser"
stamp="$dir/node_modules/.tavrix-package-lock.sha256"

if ! command -v npm >/dev/null 2>&1; then
  echo "setup-browser-tests: npm is missing; run tools/setup-deps.sh first" >&2
  exit 1
fi

wanted="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && [ -d "$dir/node_modules/playwright-core" ]; then
  exit 0
fi

echo "== npm ci (tests/browser) =="
# No browser download, whatever the package would like to do after installing.
(cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
echo "$wanted" > "$stamp"
