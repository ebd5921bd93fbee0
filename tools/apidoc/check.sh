#!/usr/bin/env bash
# Checks the API document with a Swagger 2.0 validator (validate.mjs).
#   check.sh <document printer> <work folder>
# Installs the validator into the work folder with `npm ci` from this folder's lock file (again
# when the lock file changes), writes the document there and validates it with Node.
set -euo pipefail
printer=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --silent)
fi
cp "$here/validate.mjs" "$work/"
"$printer" > "$work/doc.json"
node "$work/validate.mjs" "$work/doc.json"
