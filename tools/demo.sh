#!/usr/bin/env bash
# The demo: the local API stand-in, the example runner (examples/text_model.py)
# and one work item of each kind; sets up this checkout first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
exec .venv/bin/python examples/demo.py
