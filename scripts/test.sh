#!/usr/bin/env bash
# Builds every module and runs the whole test suite against a real in-process server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python -m pytest -q "$@"
