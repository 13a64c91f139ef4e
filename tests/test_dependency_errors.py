"""Errors raised by what the embedder calls (the tokenizer, the model, the
model library, the catalogue, logging handlers, the garbage collector,
torch) reach the caller as the very same exception object, at whatever
point they are raised, and leave no reference behind: not to the exception,
not to anything the caller handed in."""

import gc
import logging
import os
import sys
import uuid
from pathlib import Path
from types import SimpleNamespace

import pytest
import torch

from norvelta.middleware.embedding import dense_encoder
from norvelta.middleware.embedding.dense_encoder import SentenceTransformerEmbedding
from norvelta.services.models.services import ModelService
from resource_fixtures import (  # frozen_heap: a fixture, found by its name
    Boom, FailingModel, FailingTokenizer, SkewedTokenizer, TinyModel, frozen_heap, tiny_embedder)
from tokenizer_factory import wordpiece

LOGGER = "norvelta.middleware.embedding.dense_encoder"
pytestmark = [pytest.mark.filterwarnings("ignore:The 'warn' method is deprecated"),
              # Each check collects garbage: quick once the heap is set aside.
              pytest.mark.usefixtures("frozen_heap")]

WORDS = [f"w{i}" for i in range(300)]
TEXT = " ".join(WORDS[:120]) + " overgrown w1"
SMALL = dict(max_length=40, overlap=6)


class Halt(BaseException):
    """Outside Exception: not even the catch-alls may take it."""


@pytest.fixture(scope="module")
def tok():
    return wordpiece(WORDS + ["over"], ["grown", "x"])


@pytest.fixture
def embedder(tok):
    return tiny_embedder(tok)


def passes_through(error, call, *held):
    """`call` fails with `error` itself; afterwards neither `error` nor
    any of `held` has a reference more than before."""
    error.__traceback__ = None
    before = [sys.getrefcount(error)] + [sys.getrefcount(h) for h in held]
    try:
        call()
    except BaseException as caught:
        assert caught is error
    else:
        raise AssertionError("no error")
    # The traceback holds the frames the error passed through.
    error.__traceback__ = None
    gc.collect()
    assert [sys.getrefcount(error)] + [sys.getrefcount(h) for h in held] == before


CHUNK_CALLS = [
    ("short path", "w1 w2 w3", dict(preamble_text="w4")),
    ("windows aligned", TEXT, dict(preamble_text="w4 w5", **SMALL)),
    ("windows unaligned", TEXT, dict(autofields=[], **SMALL)),
]


@pytest.mark.parametrize("method", ["encode", "decode", "all_special_ids"])
@pytest.mark.parametrize("name, text, kwargs", CHUNK_CALLS, ids=[c[0] for c in CHUNK_CALLS])
def test_tokenizer_error_at_every_call_of_chunk_text(embedder, tok, method, name, text, kwargs):
    counter = FailingTokenizer(tok, method, None, None)
    expected = embedder.chunk_text(text, tokenizer=counter, **kwargs)
    assert counter.calls > 0
    autofields = kwargs.get("autofields", [])
    for at in range(1, counter.calls + 1):
        error = Boom(method, at)
        failing = FailingTokenizer(tok, method, at, error)
        passes_through(error, lambda: embedder.chunk_text(text, tokenizer=failing, **kwargs),
                       text, failing, autofields)
    # Nothing of the failed calls is left in the embedder.
    assert embedder.chunk_text(text, tokenizer=counter, **kwargs) == expected


def test_error_outside_exception_passes_through_chunk_text(embedder, tok):
    error = Halt()
    failing = FailingTokenizer(tok, "encode", 5, error)
    passes_through(error, lambda: embedder.chunk_text(TEXT, tokenizer=failing, **SMALL), failing)


def test_tokenizer_error_inside_the_batch_call(embedder, tok):
    batch = {"text": [TEXT, "w1"], "model_name": ["m", "m"]}
    counter = FailingTokenizer(tok, "encode", None, None)
    embedder.model = TinyModel(counter)
    embedder(batch)
    for at in range(1, counter.calls + 1, 3):
        error = Boom(at)
        embedder.model = TinyModel(FailingTokenizer(tok, "encode", at, error))
        passes_through(error, lambda: embedder(batch), batch, *batch.values())


@pytest.mark.parametrize("at", [1, 2])
def test_model_encode_error_in_embed_chunks(embedder, tok, at):
    error = Boom()
    chunks = [f"w{i}" for i in range(5)]
    passes_through(error, lambda: embedder.embed_chunks(chunks, model=FailingModel(tok, at, error),
                                                        batch_size=3), chunks)
    assert torch.is_grad_enabled()


def test_model_encode_error_in_generate_embedding(embedder, tok):
    error = Boom()
    text = "w1 w2"
    embedder.model = FailingModel(tok, 1, error)
    passes_through(error, lambda: embedder.generate_embedding(text), text)
    assert torch.is_grad_enabled()


@pytest.mark.parametrize("operation", ["generate_embedding", "embed_chunks debug check"])
def test_tokenizer_call_error_when_counting(embedder, tok, operation):
    error = Boom()
    embedder.model = TinyModel(FailingTokenizer(tok, "__call__", 1, error))
    embedder.debug_mode = "1"
    text = "w1 w2"
    call = {"generate_embedding": lambda: embedder.generate_embedding(text),
            "embed_chunks debug check": lambda: embedder.embed_chunks([text])}[operation]
    passes_through(error, call, text)


def test_model_encode_error_in_the_batch_call(embedder, tok):
    error = Boom()
    batch = {"text": [TEXT, "w1"], "lang": ["en", "de"], "model_name": ["m", "m"]}
    embedder.model = FailingModel(tok, 1, error)
    passes_through(error, lambda: embedder(batch), batch, *batch.values())


# --- the model library, the catalogue, gc and torch ------------------------------


@pytest.mark.parametrize("where", ["model property", "chunk_text", "batch call"])
def test_model_load_error(embedder, monkeypatch, where):
    error = Boom("cannot load")

    def load(name, device=None):
        raise error

    monkeypatch.setattr(dense_encoder, "SentenceTransformer", load)
    embedder.model = None
    batch = {"text": ["w1"]}
    call = {"model property": lambda: embedder.model,
            "chunk_text": lambda: embedder.chunk_text("w1"),
            "batch call": lambda: embedder(batch)}[where]
    passes_through(error, call, batch)
    assert embedder._model is None


def test_reset_error_on_a_model_switch(embedder, tok, monkeypatch):
    error = Boom()

    def collect():
        raise error

    monkeypatch.setattr(dense_encoder, "gc", SimpleNamespace(collect=collect))
    batch = {"text": ["w1"]}
    passes_through(error, lambda: embedder(batch, model_name="another"), batch)
    assert embedder.model_name == "another"


def test_cuda_flush_error_on_reset(embedder, monkeypatch):
    error = Boom()

    def empty_cache():
        raise error

    monkeypatch.setattr(torch.cuda, "empty_cache", empty_cache)
    embedder.device_type = "cuda"
    passes_through(error, embedder.reset_model)
    assert embedder._model is None and embedder._tokenizer is None


@pytest.mark.parametrize("operation", ["get_model", "get_model_config"])
def test_catalogue_error_in_construction(monkeypatch, operation):
    error = Boom()

    def lookup(self, identifier):
        raise error

    monkeypatch.setattr(ModelService, operation, lookup)
    model_id, config_id = uuid.UUID(int=1), uuid.UUID(int=2)
    ModelService.add_model(model_id, "none")
    def construct():
        try:
            SentenceTransformerEmbedding(model_id, config_id)
        finally:
            # The stand-in catalogue keeps every lookup it answered.
            ModelService.lookups.clear()

    try:
        passes_through(error, construct, model_id, config_id)
    finally:
        ModelService.reset()


# --- logging handlers ---------------------------------------------------------------


class RaisingHandler(logging.Handler):
    """A handler that fails on the first record with `needle` in it."""

    def __init__(self, needle, error):
        super().__init__(logging.NOTSET)
        self.needle, self.error = needle, error

    def handle(self, record):
        if self.needle in record.getMessage():
            raise self.error
        return True


@pytest.fixture
def module_logger():
    logger = logging.getLogger(LOGGER)
    level, handlers = logger.level, list(logger.handlers)
    yield logger
    logger.handlers[:] = handlers
    logger.setLevel(level)


LOG_POINTS = [
    # needle, level the logger needs, what to call
    ("No GPU found", logging.WARNING, lambda e: SentenceTransformerEmbedding("none")),
    ("Args: ", logging.DEBUG, lambda e: SentenceTransformerEmbedding("none")),
    ("not found in INSTRUCTIONS", logging.DEBUG, lambda e: SentenceTransformerEmbedding("x/y")),
    ("very little context", logging.ERROR, lambda e: e.chunk_text(TEXT, max_length=20, overlap=0)),
    ("excessive", logging.WARNING, lambda e: e.chunk_text("w1 zzz qqq vvv")),
    ("characters per token", logging.DEBUG, lambda e: e.chunk_text(TEXT, **SMALL)),
    ("Exceeded max_autooffset_passes", logging.ERROR,
     lambda e: e.chunk_text(TEXT, tokenizer=SkewedTokenizer(e.model.tokenizer, "starve"), **SMALL)),
    ("on_final_token exceeded", logging.ERROR,
     lambda e: e.chunk_text(TEXT, tokenizer=SkewedTokenizer(e.model.tokenizer, "other"), **SMALL)),
    ("WARNING: text is", logging.WARNING,
     lambda e: (setattr(e, "debug_mode", "1"), e.embed_chunks([TEXT * 5]))),
    ("WARNING: text w1", logging.WARNING,
     lambda e: (setattr(e, "max_sequence", 1), e.generate_embedding("w1 w2"))),
    ("Processing item", logging.DEBUG, lambda e: e({"text": ["w1"]})),
]


@pytest.mark.parametrize("needle, level, call", LOG_POINTS, ids=[p[0] for p in LOG_POINTS])
def test_logging_handler_error(embedder, module_logger, monkeypatch, needle, level, call):
    if level == logging.DEBUG:
        # Constructions set the shared logger's level from this switch.
        monkeypatch.setenv("NORVELTA_DEBUG_MODE", "1")
    module_logger.setLevel(level)
    error = Boom(needle)
    module_logger.addHandler(RaisingHandler(needle, error))
    passes_through(error, lambda: call(embedder))


def test_failed_dump_closes_its_file(embedder, tok, monkeypatch):
    """The mismatch dump's file cannot be written: the error comes out and
    the file is closed."""
    error = Boom()
    names = []
    monkeypatch.setattr(dense_encoder, "uuid", SimpleNamespace(
        uuid4=lambda: names.append(f"deperr-{uuid.uuid4()}") or names[-1]))

    def refuse(*args, **kwargs):
        raise error

    monkeypatch.setattr(dense_encoder, "open", refuse, raising=False)
    descriptors = len(os.listdir("/proc/self/fd"))
    try:
        passes_through(error, lambda: embedder.chunk_text(
            TEXT, tokenizer=SkewedTokenizer(tok, "end", text=TEXT), **SMALL))
        assert len(os.listdir("/proc/self/fd")) == descriptors
    finally:
        for name in names:
            Path(f"/tmp/mismatched_tokens_{name}.txt").unlink(missing_ok=True)
