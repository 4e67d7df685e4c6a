#!/usr/bin/env bash
# Builds the extension and starts a Jupyter Server with it on 127.0.0.1;
# the server prints its URL with the token.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
extra=()
[ "$(id -u)" -eq 0 ] && extra+=(--allow-root)
exec .venv/bin/jupyter server --ip=127.0.0.1 --port="${PORT:-8888}" --no-browser "${extra[@]}" "$@"
