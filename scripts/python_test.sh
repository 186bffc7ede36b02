#!/usr/bin/env bash
# Builds the Python package the way a user does (pip, offline, into a virtual
# environment of Debian's own interpreter that sees its numpy), over the
# static library of the build folder given (default: build), and runs its
# tests with pytest.  Leaves nothing in the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
venv=$build/pyvenv
rm -rf "$venv" python/build python/*.egg-info
/usr/bin/python3 -m venv --system-site-packages "$venv"
PAVROT_BUILD_DIR=$build "$venv/bin/pip" install -q --no-build-isolation --no-index ./python
rm -rf python/build python/*.egg-info
cd python/tests
PYTHONDONTWRITEBYTECODE=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider --durations=5 .
