#!/usr/bin/env python3
"""Embed a text file through the embedder's batch call and list its rows.

Each line shows a row's UTF-8 byte offset in the file, its token count with
the model's tokenizer (special tokens included, as the model sees it), the
length and norm of its vector, and its first characters.

    scripts/embed_document.py                      # examples/sample.txt
    scripts/embed_document.py notes.txt --model intfloat/e5-small-v2
    scripts/embed_document.py notes.txt --model ./my-model-folder

The default model is sentence-transformers/all-MiniLM-L6-v2, fetched by its
hub name into the standard hub cache on first use. A folder given to --model
is loaded from disk.
"""

import argparse
import logging
import math
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_DOCUMENT = ROOT / "examples" / "sample.txt"
DEFAULT_MODEL = "sentence-transformers/all-MiniLM-L6-v2"
LOGGER = "norvelta.middleware.embedding.dense_encoder"
PROG = "embed_document"


class Failure(Exception):
    """A failure the user can act on: reported as one line, exit status 1."""


def parse_args(argv):
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0])
    parser.add_argument("document", nargs="?", type=Path, default=DEFAULT_DOCUMENT,
                        help="UTF-8 text file to embed (default: %(default)s)")
    parser.add_argument("--model", default=DEFAULT_MODEL,
                        help="hub name or local folder of a sentence-transformers model "
                             "(default: %(default)s)")
    parser.add_argument("--preview", type=int, default=48,
                        help="characters of each row to show (default: %(default)s)")
    return parser.parse_args(argv)


def read_document(path):
    """The file's text exactly as it lies on disk: no newline translation, so
    that every offset indexes the file's own bytes."""
    try:
        data = path.read_bytes()
    except OSError as error:
        raise Failure(f"cannot read {path}: {error.strerror or error}") from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise Failure(f"{path} is not UTF-8 text: invalid byte "
                      f"0x{data[error.start]:02x} at byte position {error.start}") from None


def quiet_model_library():
    # The chunker encodes the whole document at once, far beyond the model's
    # window, on purpose; the tokenizer's warning about that and the weight
    # loading bar would only clutter the listing.
    try:
        from transformers.utils import logging as hf_logging
    except ImportError:
        return
    hf_logging.set_verbosity_error()
    hf_logging.disable_progress_bar()


def show_debug_log():
    # The library only logs; showing its records is the application's part.
    if not os.environ.get("NORVELTA_DEBUG_MODE"):
        return
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))
    logging.getLogger(LOGGER).addHandler(handler)


def load_model(embedder, name):
    try:
        embedder.model
    except Exception as error:  # noqa: BLE001 - the model library raises many kinds
        if Path(name).is_dir():
            raise Failure(f"cannot load the model in folder {name}: "
                          f"{type(error).__name__}: {error}") from None
        # The first sentence says why (no connection, no such model).
        reason = " ".join(str(error).split()).split(". ")[0][:200]
        raise Failure(f"model {name} could not be fetched from the hub ({reason}); "
                      f"--model FOLDER loads a local copy") from None


def preview(text, width):
    flat = " ".join(text.split())
    return flat if len(flat) <= width else flat[: width - 1] + "…"


def run(args):
    text = read_document(args.document)
    show_debug_log()
    quiet_model_library()
    from norvelta.middleware.embedding import SentenceTransformerEmbedding

    embedder = SentenceTransformerEmbedding(args.model)
    load_model(embedder, args.model)
    result = embedder(
        {"text": [text], "source": [args.document.name]},
        autofields=["model_name", "source", "offset"],
        return_text=True,
    )

    tokenizer = embedder.model.tokenizer
    rows = len(result["text"])
    print(f"{args.document}: {len(text.encode('utf-8'))} bytes, {rows} rows, "
          f"model {embedder.model_name}")
    print(f"{'offset':>8} {'tokens':>6}  {'dims':>4} {'norm':>7}  text")
    for row_text, offset, vector in zip(result["text"], result["offset"], result["embeddings"]):
        tokens = len(tokenizer(row_text)["input_ids"])
        norm = math.sqrt(float(sum(float(x) * float(x) for x in vector)))
        print(f"{offset:>8} {tokens:>6}  {len(vector):>4} {norm:>7.4f}  "
              f"{preview(row_text, args.preview)}")


def main(argv=None):
    args = parse_args(argv)
    try:
        run(args)
    except Failure as failure:
        print(f"{PROG}: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
