"""Benchmark: chunking and batch throughput against the tokenizer and the
model they are bounded by.

Prints, for real prose repeated to 64 KB .. 4 MB: chunk_text time with the
offset alignment on and off, the time spent inside the tokenizer (through a
timing wrapper) and so the system's own share, the floor of one plain encode
of the whole text, windows and alignment passes per window, time per MB; then
the batch call against the model's own encode of the same rows, and the peak
memory of chunking the 4 MB document. Figures are given as ratios as well as
times, since machines are shared and noisy.

Usage: scripts/bench.sh [--quick]
"""

import argparse
import gc
import json
import logging
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = {"english": ROOT / "examples" / "sample.txt",
             "multilingual": ROOT / "examples" / "multilingual.txt"}
# The multilingual document as far as the model's vocabulary knows it: its
# words that encode to the unknown id (emoji, rare letters) switch the
# alignment off by design, so this variant drops them to measure alignment.
KNOWN_ONLY = "multi-known"
SIZES = [("64KB", 64 * 1024), ("256KB", 256 * 1024), ("1MB", 1024 * 1024), ("4MB", 4 * 1024 * 1024)]
LOGGER = "norvelta.middleware.embedding.dense_encoder"


# Fetched by its hub name into the hub cache on the first run.
MODEL = "sentence-transformers/all-MiniLM-L6-v2"


def repeated(text, size):
    """`text` repeated to about `size` UTF-8 bytes, cut at a paragraph."""
    data = text.encode("utf-8")
    copies = max(1, size // len(data))
    result = "\n\n".join([text] * copies)
    while len(result.encode("utf-8")) < size:
        result += "\n\n" + text
    return result


class TimedTokenizer:
    """Forwards to the real tokenizer, timing every call and marking where
    each window begins (the decode of a whole model input)."""

    def __init__(self, tokenizer):
        self._tokenizer = tokenizer
        self.seconds = 0.0
        self.encodes_per_window = []

    def reset(self):
        self.seconds = 0.0
        self.encodes_per_window = []

    def encode(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return self._tokenizer.encode(*args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - start
            if self.encodes_per_window:
                self.encodes_per_window[-1] += 1

    def decode(self, ids, *args, **kwargs):
        start = time.perf_counter()
        try:
            return self._tokenizer.decode(ids, *args, **kwargs)
        finally:
            self.seconds += time.perf_counter() - start
            # A window's model input is long; the left-context decodes of
            # the alignment hold at most 60 ids.
            if len(ids) > 60:
                self.encodes_per_window.append(0)

    @property
    def all_special_ids(self):
        start = time.perf_counter()
        try:
            return self._tokenizer.all_special_ids
        finally:
            self.seconds += time.perf_counter() - start

    def __getattr__(self, name):
        return getattr(self._tokenizer, name)


def known_words_only(text, tokenizer):
    unk = tokenizer.unk_token_id
    kept = []
    for line in text.split("\n"):
        words = [w for w in line.split(" ")
                 if unk not in tokenizer.encode(w, add_special_tokens=False)]
        kept.append(" ".join(words))
    return "\n".join(kept)


class Counter(logging.Handler):
    def __init__(self):
        super().__init__(logging.ERROR)
        self.count = 0

    def emit(self, record):
        self.count += 1


def median_time(fn, runs):
    times = []
    result = None
    for _ in range(runs):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def chunking_figures(embedder, tokenizer, text, runs):
    timed = TimedTokenizer(tokenizer)
    errors = Counter()
    logging.getLogger(LOGGER).addHandler(errors)
    figures = {}
    try:
        for mode, autofields in (("on", ["offset"]), ("off", [])):
            own, total, windows, passes = [], [], 0, []
            errors.count = 0
            for _ in range(runs):
                timed.reset()
                gc.collect()
                start = time.perf_counter()
                texts, counts, offsets = embedder.chunk_text(text, tokenizer=timed,
                                                             autofields=autofields)
                elapsed = time.perf_counter() - start
                total.append(elapsed)
                own.append(elapsed - timed.seconds)
                windows = len(texts)
                passes = timed.encodes_per_window
            figures[mode] = {
                "seconds": statistics.median(total),
                "own_share": statistics.median(o / t for o, t in zip(own, total)),
                "windows": windows,
                # The prelude's encode is not a pass; the forward search is
                # counted with the passes.
                "passes_mean": (statistics.mean(max(p - 1, 0) for p in passes)
                                if passes and mode == "on" else 0.0),
                "passes_max": max((max(p - 1, 0) for p in passes), default=0) if mode == "on" else 0,
                # Windows the alignment gave up on, in one run.
                "unaligned": errors.count // runs,
            }
    finally:
        logging.getLogger(LOGGER).removeHandler(errors)
    floor, _ = median_time(lambda: tokenizer.encode(text, add_special_tokens=False,
                                                    return_tensors="pt"), runs)
    figures["encode_floor"] = floor
    return figures


def batch_figures(embedder, documents, runs):
    """The batch call against what it is bounded by: the model's encode of
    the rows and the tokenizer calls of the chunker, both timed inside the
    same call so that a busy machine slows them alike."""
    batch = [{"text": d, "source": name} for name, d in documents]
    model = embedder.model
    timed = TimedTokenizer(model.tokenizer)
    chunk_text = type(embedder).chunk_text
    encode = model.encode
    spent = {"encode": 0.0}

    def timed_chunk_text(text, **kwargs):
        return chunk_text(embedder, text, tokenizer=timed, **kwargs)

    def timed_encode(*args, **kwargs):
        start = time.perf_counter()
        try:
            return encode(*args, **kwargs)
        finally:
            spent["encode"] += time.perf_counter() - start

    embedder.chunk_text = timed_chunk_text
    model.encode = timed_encode
    totals, tokenizer_seconds, encode_seconds = [], [], []
    try:
        for _ in range(runs):
            timed.reset()
            spent["encode"] = 0.0
            gc.collect()
            start = time.perf_counter()
            result = embedder(batch, return_text=True)
            totals.append(time.perf_counter() - start)
            tokenizer_seconds.append(timed.seconds)
            encode_seconds.append(spent["encode"])
    finally:
        del embedder.chunk_text
        del model.encode
    rows = result["text"]
    alone, _ = median_time(lambda: model.encode(rows, show_progress_bar=False,
                                                normalize_embeddings=True, batch_size=64), runs)
    collect, _ = median_time(gc.collect, runs)
    overheads = [(t - e - k) / (e + k) for t, e, k in zip(totals, encode_seconds, tokenizer_seconds)]
    return {"rows": len(rows), "seconds": statistics.median(totals),
            "encode": statistics.median(encode_seconds), "encode_alone": alone,
            "tokenizer": statistics.median(tokenizer_seconds), "collect": collect,
            "overhead": statistics.median(overheads)}


def memory_child(name, size, what):
    """Run in a fresh process: peak memory of chunking one document (or of
    the one plain encode of it that chunking needs), beyond the loaded
    model."""
    from norvelta.middleware.embedding import SentenceTransformerEmbedding

    text = repeated(DOCUMENTS[name].read_text(encoding="utf-8"), size)
    embedder = SentenceTransformerEmbedding(MODEL)
    tokenizer = embedder.model.tokenizer
    embedder.chunk_text("warm up " * 1000)
    gc.collect()
    before = current_rss()
    if what == "chunk":
        embedder.chunk_text(text)
    else:
        tokenizer.encode(text, add_special_tokens=False, return_tensors="pt")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"document_bytes": len(text.encode("utf-8")), "baseline": before,
                      "peak": peak, "growth": max(peak - before, 0)}))


def current_rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one run per size, up to 1 MB")
    parser.add_argument("--memory-child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    logging.getLogger("transformers").setLevel(logging.ERROR)
    if args.memory_child:
        memory_child(args.memory_child[0], int(args.memory_child[1]), args.memory_child[2])
        return

    from norvelta.middleware.embedding import SentenceTransformerEmbedding

    embedder = SentenceTransformerEmbedding(MODEL)
    tokenizer = embedder.model.tokenizer
    sizes = SIZES[:3] if args.quick else SIZES
    print(f"machine: {os.cpu_count()} cores; torch threads {__import__('torch').get_num_threads()}")
    print()
    header = (f"{'document':<13}{'size':>6} {'align':>5} {'time s':>8} {'s/MB':>7} {'own %':>6} "
              f"{'floor s':>8} {'x floor':>7} {'windows':>8} {'passes':>11} {'unaligned':>9}")
    print(header)
    print("-" * len(header))
    per_mb = {}
    own_per_mb = {}
    shares = {"on": [], "off": []}
    for name, path in [*DOCUMENTS.items(), (KNOWN_ONLY, DOCUMENTS["multilingual"])]:
        if not path.exists():
            print(f"{name}: {path} missing, skipped")
            continue
        base = path.read_text(encoding="utf-8")
        if name == KNOWN_ONLY:
            base = known_words_only(base, tokenizer)
        for label, size in sizes:
            text = repeated(base, size)
            mb = len(text.encode("utf-8")) / (1024 * 1024)
            runs = 1 if args.quick or size >= 4 * 1024 * 1024 else 3
            f = chunking_figures(embedder, tokenizer, text, runs)
            for mode in ("on", "off"):
                m = f[mode]
                per_mb.setdefault((name, mode), []).append(m["seconds"] / mb)
                own_per_mb.setdefault((name, mode), []).append(m["seconds"] * m["own_share"] / mb)
                shares[mode].append(m["own_share"])
                passes = f"{m['passes_mean']:.2f}/{m['passes_max']}" if mode == "on" else "-"
                print(f"{name:<13}{label:>6} {mode:>5} {m['seconds']:>8.3f} {m['seconds'] / mb:>7.3f} "
                      f"{100 * m['own_share']:>6.1f} {f['encode_floor']:>8.3f} "
                      f"{m['seconds'] / f['encode_floor']:>7.2f} {m['windows']:>8} {passes:>11} "
                      f"{m['unaligned'] if mode == 'on' else '-':>9}")
            sys.stdout.flush()

    print()
    docs = [(name, repeated(p.read_text(encoding="utf-8"), 256 * 1024))
            for name, p in DOCUMENTS.items() if p.exists()]
    b = batch_figures(embedder, docs, 1 if args.quick else 3)
    print(f"batch call, {len(docs)} documents of 256 KB: {b['rows']} rows, {b['seconds']:.3f} s")
    print(f"  inside it: the model's encode {b['encode']:.3f} s, the chunker's tokenizer calls "
          f"{b['tokenizer']:.3f} s; the same rows encoded alone {b['encode_alone']:.3f} s; "
          f"one full garbage collection {b['collect']:.3f} s")
    print(f"  overhead beyond the model's encode and the tokenizer: {100 * b['overhead']:.1f}%")

    memory = None
    if not args.quick:
        def child(what):
            out = subprocess.run([sys.executable, __file__, "--memory-child", "english",
                                  str(4 * 1024 * 1024), what],
                                 capture_output=True, text=True, check=True)
            return json.loads(out.stdout.strip().splitlines()[-1])

        memory, floor = child("chunk"), child("encode")
        size = memory["document_bytes"]
        memory["own"] = max(memory["growth"] - floor["growth"], 0)
        print(f"peak memory, {size / 2**20:.1f} MB document, beyond the loaded model: chunk_text "
              f"{memory['growth'] / 2**20:.0f} MB ({memory['growth'] / size:.1f}x); the one plain "
              f"encode it needs {floor['growth'] / 2**20:.0f} MB ({floor['growth'] / size:.1f}x); "
              f"beyond that encode {memory['own'] / 2**20:.0f} MB ({memory['own'] / size:.1f}x)")

    print()
    print("targets:")
    spread = {k: (max(v) / min(v) - 1) for k, v in per_mb.items() if len(v) > 1}
    checks = [
        ("own share, alignment on <= 10%", max(shares["on"], default=0) <= 0.10,
         f"max {100 * max(shares['on'], default=0):.1f}%"),
        ("own share, alignment off <= 15%", max(shares["off"], default=0) <= 0.15,
         f"max {100 * max(shares['off'], default=0):.1f}%"),
        ("time per MB within 20% across sizes", all(s <= 0.20 for s in spread.values()),
         ", ".join(f"{n}/{m} {100 * s:.0f}%" for (n, m), s in spread.items())),
        ("batch overhead beyond the model's encode and the tokenizer <= 5%", b["overhead"] <= 0.05,
         f"{100 * b['overhead']:.1f}%"),
    ]
    if memory:
        ratio = memory["growth"] / memory["document_bytes"]
        own = memory["own"] / memory["document_bytes"]
        checks.append(("peak memory, 4 MB document, beyond the model <= 10x", ratio <= 10,
                       f"{ratio:.1f}x"))
        checks.append(("peak memory beyond the tokenizer's own encode <= 10x", own <= 10,
                       f"{own:.1f}x"))
    own_spread = {k: (max(v) / min(v) - 1) for k, v in own_per_mb.items() if len(v) > 1 and min(v) > 0}
    checks.append(("the system's own time per MB within 20% across sizes",
                   all(v <= 0.20 for v in own_spread.values()),
                   ", ".join(f"{n}/{m} {100 * s:.0f}%" for (n, m), s in own_spread.items())))
    for label, ok, detail in checks:
        print(f"  [{'met' if ok else 'MISSED'}] {label}: {detail}")


if __name__ == "__main__":
    main()
