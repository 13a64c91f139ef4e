#!/usr/bin/env bash
# Sets everything up and embeds a text file through the batch call.
# Usage: scripts/embed.sh [FILE] [--model NAME-OR-FOLDER]
# FILE is read from the caller's directory; the model comes from the hub by
# name (cached after the first run) or from a local folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
exec "$root/.venv/bin/python" "$root/scripts/embed_document.py" "$@"
