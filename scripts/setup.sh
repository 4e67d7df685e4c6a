#!/usr/bin/env bash
# Installs what building and running the extension needs, then builds it into .venv.
# PLEXA_VENV names another environment folder; scikit-build-core's own variables (SKBUILD_BUILD_DIR,
# SKBUILD_CMAKE_BUILD_TYPE, CMAKE_ARGS) change the build, as scripts/sanitize.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
venv="${PLEXA_VENV:-.venv}"

# System packages: the compiler, libarchive, zlib and ISA-L for the cache archives, rsync and pigz,
# rclone and fuse3 for the mount of the platform's dataset store, setfacl (acl) for archives with ACLs
# that the tests make with GNU tar.
missing=()
for pkg in g++ libarchive-dev zlib1g-dev libisal-dev rsync pigz rclone fuse3 acl; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# CPython 3.10, the interpreter the extension is built and tested for.
python=""
for candidate in "${PYTHON:-}" python3.10 "$HOME"/.pyenv/versions/3.10*/bin/python3.10 /usr/bin/python3.10; do
  [ -n "$candidate" ] || continue
  if "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 10)' >/dev/null 2>&1; then
    python="$candidate"; break
  fi
done
if [ -z "$python" ]; then
  echo "CPython 3.10 not found; set PYTHON=/path/to/python3.10" >&2
  exit 1
fi

if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 10)' 2>/dev/null; then
  rm -rf "$venv"
  "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q --disable-pip-version-check -U pip
"$venv/bin/python" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "pybind11>=3" cmake ninja
# No build isolation: the build folder is kept, so a rebuild compiles only what changed.
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation ".[test]"
