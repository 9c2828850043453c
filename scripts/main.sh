#!/usr/bin/env bash
# Sets up and builds everything (the installer's headless dry run joins once its entry exists).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
