"""Several threads calling one embedder at once: no crash, and every call's
result is the one the same call gives alone. The tokenizer and torch let
go of the interpreter lock while they work, so the calls interleave."""

import sys
import threading
from pathlib import Path

import numpy as np
import pytest

from resource_fixtures import frozen_heap, tiny_embedder  # frozen_heap: a fixture
from tokenizer_factory import wordpiece

pytestmark = [pytest.mark.filterwarnings("ignore:The 'warn' method is deprecated"),
              pytest.mark.usefixtures("frozen_heap")]

SAMPLE = (Path(__file__).resolve().parent.parent / "examples" / "sample.txt").read_text()
WORDS = [f"w{i}" for i in range(400)]


@pytest.fixture(autouse=True)
def frequent_switches():
    # Hand the interpreter lock over far more often than usual.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    yield
    sys.setswitchinterval(interval)


def run_together(tasks, rounds):
    """Runs every task `rounds` times, each task on its own thread, all
    started at once; returns each task's results in order."""
    barrier = threading.Barrier(len(tasks))
    results = [[] for _ in tasks]
    errors = []

    def work(i, task):
        try:
            barrier.wait()
            for _ in range(rounds):
                results[i].append(task())
        except BaseException as error:  # reported below, with its thread
            errors.append((i, error))

    threads = [threading.Thread(target=work, args=(i, t)) for i, t in enumerate(tasks)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors, errors
    return results


def same(a, b):
    """Results compared exactly, vectors up to float rounding."""
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.shape == b.shape and np.allclose(a, b, atol=1e-5)
    return a == b


def check(tasks, rounds):
    expected = [task() for task in tasks]
    for i, got in enumerate(run_together(tasks, rounds)):
        assert all(same(expected[i], result) for result in got), i


@pytest.fixture(scope="module")
def tiny():
    return tiny_embedder(wordpiece(WORDS, ["x", "grown"]))


def text_of(start, n, glue=" "):
    return glue.join(WORDS[start:start + n])


def test_small_tokenizer_calls_at_once(tiny):
    tasks = [
        lambda: tiny.chunk_text(text_of(0, 300), max_length=40, overlap=6),
        lambda: tiny.chunk_text(text_of(50, 250, "\n"), max_length=30, overlap=0,
                                preamble_text="w1 w2"),
        lambda: tiny.chunk_text(text_of(100, 200) + "x" * 40, max_length=25, overlap=3,
                                autofields=[]),
        lambda: tiny.chunk_text("w5 w6", preamble_text="w7"),
        lambda: tiny({"text": [text_of(0, 700), "w1 w2"], "id": [1, 2]}, return_text=True),
        lambda: tiny([{"text": text_of(200, 600), "preamble": "w9 <<< w8"}],
                     preamble_separator="<<<"),
        lambda: tiny("w3 w4 w5", return_text=True),
        lambda: tiny.embed_chunks([text_of(i, 5) for i in range(70)], batch_size=16),
    ]
    check(tasks, rounds=15)


@pytest.fixture(scope="module")
def real_tokenizer(minilm):
    """An embedder with the real model's tokenizer and a TinyModel to encode.
    The sentence-transformer's own encode switches padding and truncation
    on in the tokenizer it shares with the chunker, whose encodings switch
    them off again: those two must never run at once, which is why calls on
    one embedder are not to overlap. Everything else runs at once here."""
    from sentence_transformers import SentenceTransformer

    # The default model's name: every chunk carries its instruction.
    return tiny_embedder(SentenceTransformer(minilm, device="cpu").tokenizer,
                         model_name="BAAI/llm-embedder")


def test_real_tokenizer_calls_at_once(real_tokenizer):
    emb = real_tokenizer
    first, second = SAMPLE[: len(SAMPLE) // 2], SAMPLE[len(SAMPLE) // 2:]
    tasks = [
        lambda: emb.chunk_text(SAMPLE, max_length=128, overlap=16),
        lambda: emb.chunk_text(second, max_length=64, overlap=0, preamble_text="Sample: "),
        lambda: emb.chunk_text(first, max_length=100, overlap=8, autofields=[]),
        lambda: emb({"text": [first, second], "source": ["a", "b"]}, return_text=True),
        lambda: emb([{"text": SAMPLE[:400], "preamble": "Title <<< Part"}],
                    preamble_separator="<<<", return_text=True),
        lambda: emb.generate_embedding("Where do rivers run?"),
    ]
    check(tasks, rounds=4)
