"""Fakes and measurements shared by the leak, property, thread and
dependency-error tests."""

import gc
import logging
import sys
import warnings
import zlib
from contextlib import contextmanager

import numpy as np
import pytest
import torch

from norvelta.middleware.embedding.dense_encoder import SentenceTransformerEmbedding


def vector_of(text):
    """The vector TinyModel gives `text`: its length and a checksum, so that
    a result row can be matched with the text it was encoded from."""
    data = text.encode("utf-8", "surrogatepass")
    return np.array([len(text), zlib.crc32(data)], dtype=np.float64)


class TinyModel:
    """Stands for a loaded sentence-transformer: a small real tokenizer and
    an encode that answers at once with one small vector per text."""

    def __init__(self, tokenizer):
        self.tokenizer = tokenizer
        self.encodes = 0

    def encode(self, texts, **kwargs):
        self.encodes += 1
        return np.stack([vector_of(text) for text in texts])


def tiny_embedder(tokenizer, model_name="none"):
    """An embedder with a TinyModel in place; "none" selects the table
    without instructions, so chunk texts are the text's own words."""
    embedder = SentenceTransformerEmbedding(model_name)
    embedder.model = TinyModel(tokenizer)
    return embedder


def id_tensor(ids):
    return torch.tensor([list(ids)], dtype=torch.int64)


class SkewedTokenizer:
    """A real tokenizer whose encodings go wrong after its first `honest`
    calls of encode (without a preamble, chunk_text's own two: the probe and
    the text), so that the alignment meets each way of giving up:
    "starve" gives one id only (the candidate never grows: the pass limit),
    "other" changes the last id (a candidate of the right size that never
    matches: the final-token limit), "end" drops the last id of a text that
    runs to the end of `text` (short at the end: the mismatch dump)."""

    def __init__(self, tokenizer, skew, honest=2, text=""):
        self._tokenizer = tokenizer
        self.skew = skew
        self.honest = honest
        self.tail = text[-12:]
        self.encodes = 0

    def encode(self, text, **kwargs):
        self.encodes += 1
        encoded = self._tokenizer.encode(text, **kwargs)
        if self.encodes <= self.honest or encoded.shape[-1] == 0:
            return encoded
        ids = encoded[0].tolist()
        if self.skew == "starve":
            ids = ids[:1]
        elif self.skew == "other":
            ids = ids[:-1] + [ids[-1] + 1]
        elif text.endswith(self.tail):
            ids = ids[:-1]
        return id_tensor(ids)

    def __getattr__(self, name):
        return getattr(self._tokenizer, name)


class Boom(Exception):
    """Raised by a dependency; nothing in the embedder knows it."""


class FailingTokenizer:
    """A real tokenizer whose `method` raises `error` on its `at`-th call
    (counting from 1); at None it only counts."""

    def __init__(self, tokenizer, method, at, error):
        self._tokenizer, self.method, self.at, self.error = tokenizer, method, at, error
        self.calls = 0

    def _count(self, method):
        if method == self.method:
            self.calls += 1
            if self.calls == self.at:
                raise self.error

    def encode(self, *args, **kwargs):
        self._count("encode")
        return self._tokenizer.encode(*args, **kwargs)

    def decode(self, *args, **kwargs):
        self._count("decode")
        return self._tokenizer.decode(*args, **kwargs)

    def __call__(self, *args, **kwargs):
        self._count("__call__")
        return self._tokenizer(*args, **kwargs)

    @property
    def all_special_ids(self):
        self._count("all_special_ids")
        return self._tokenizer.all_special_ids

    def __getattr__(self, name):
        return getattr(self._tokenizer, name)


class FailingModel:
    """Encodes like TinyModel until its `at`-th encode, which raises."""

    def __init__(self, tokenizer, at, error):
        self.tiny, self.at, self.error, self.calls = TinyModel(tokenizer), at, error, 0

    @property
    def tokenizer(self):
        return self.tiny.tokenizer

    def encode(self, texts, **kwargs):
        self.calls += 1
        if self.calls == self.at:
            raise self.error
        return self.tiny.encode(texts, **kwargs)


class SurrogateTolerantTokenizer:
    """Encodes a text with lone surrogates as if each were the letter "x",
    as a tokenizer working on UTF-16 code units might; the alignment then
    reaches the UTF-8 encoding of a slice that holds one."""

    def __init__(self, tokenizer):
        self._tokenizer = tokenizer

    def encode(self, text, **kwargs):
        clean = "".join("x" if 0xD800 <= ord(c) <= 0xDFFF else c for c in text)
        return self._tokenizer.encode(clean, **kwargs)

    def __getattr__(self, name):
        return getattr(self._tokenizer, name)


@pytest.fixture(scope="module")
def frozen_heap():
    """Moves every object alive so far out of the collector's view: counts
    then see only what the measured calls leave behind, and a collection
    (each batch call and reset runs one) takes microseconds instead of a
    quarter of a second in a process with torch loaded. `growth` sets
    aside more as it goes; all of it returns to the collector at the end."""
    gc.collect()
    gc.freeze()
    yield
    gc.unfreeze()


def census():
    """Objects the collector tracks, and every block the interpreter's
    allocator has handed out (strings and ints included, which the
    collector does not track)."""
    gc.collect()
    return len(gc.get_objects()), sys.getallocatedblocks()


@contextmanager
def quiet():
    """No log record and no warning is kept anywhere while calls are
    counted: pytest's capture would otherwise hold one per call."""
    logging.disable(logging.CRITICAL)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield
    finally:
        logging.disable(logging.NOTSET)


def growth(operation, calls, warmup=None):
    """What `calls` more runs of `operation` leave alive: (objects, blocks).
    The warm-up fills the caches that are filled once. Only under
    `frozen_heap`, which undoes the freezing done here."""
    if warmup is None:
        warmup = max(10, calls // 10)
    with quiet():
        for _ in range(warmup):
            operation()
        # What earlier tests left is set aside too, so the collections the
        # calls run themselves stay quick.
        gc.collect()
        gc.freeze()
        objects, blocks = census()
        for _ in range(calls):
            operation()
        after_objects, after_blocks = census()
    return after_objects - objects, after_blocks - blocks


def flat(grown, calls):
    """A leak of one object or one block per call grows by `calls`. Objects
    the collector tracks are counted exactly; blocks also move with the
    allocator's and the libraries' lazily filled caches, a little less with
    every round."""
    objects, blocks = grown
    return objects <= 20 + calls // 50 and blocks <= 50 + calls // 4


def rounds_until_flat(operation, calls, rounds=5):
    """The growth of each round of `calls` runs, up to the first flat one:
    a leak is never flat, a cache filling up soon is."""
    history = [growth(operation, calls)]
    while not flat(history[-1], calls) and len(history) < rounds:
        history.append(growth(operation, calls, warmup=0))
    return history


def raises(error_type, operation):
    """`operation` as a step that must fail with `error_type`."""

    def step():
        try:
            operation()
        except error_type:
            return
        raise AssertionError(f"expected {error_type.__name__}")

    return step
