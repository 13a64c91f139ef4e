#!/usr/bin/env bash
# Sets everything up and embeds a text file through the batch call.
# Usage: scripts/embed.sh [FILE] [--model NAME-OR-FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
export HF_HUB_OFFLINE="${HF_HUB_OFFLINE:-1}"
bash scripts/setup.sh
if [[ -f scripts/embed_document.py ]]; then
  exec .venv/bin/python scripts/embed_document.py "$@"
fi
.venv/bin/python -c "import norvelta.middleware.embedding.encoder_base, norvelta.middleware.vectordb.store_base; print('modules built and importable')"
