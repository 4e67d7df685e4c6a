#!/usr/bin/env bash
# Builds every module and runs the whole test suite against a real in-process server.
#   scripts/test.sh [--without-root-rights] [pytest arguments]
# --without-root-rights runs pytest as a Jupyter server runs, without the capabilities that let
# root ignore files' modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER); the build still
# runs with them. A user's run holds none of them anyway.
set -euo pipefail
cd "$(dirname "$0")/.."
run=()
if [ "${1:-}" = "--without-root-rights" ]; then
  shift
  if [ "$(id -u)" -eq 0 ]; then
    dropped=-dac_override,-dac_read_search,-fowner
    run=(setpriv --bounding-set="$dropped" --inh-caps="$dropped")
  fi
fi
bash scripts/setup.sh
exec "${run[@]}" .venv/bin/python -m pytest -q "$@"
