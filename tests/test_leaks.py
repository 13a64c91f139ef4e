"""Every public operation, on its main paths and on each path that raises,
run thousands of times: nothing it touches stays alive afterwards, nothing
handed in gains a reference, and what the embedder loads or returns dies
once it is let go."""

import gc
import itertools
import sys
import uuid
import weakref
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import torch

from norvelta.middleware.embedding import dense_encoder
from norvelta.middleware.embedding.dense_encoder import SentenceTransformerEmbedding
from norvelta.middleware.embedding.encoder_base import EmbeddingInterface
from norvelta.middleware.vectordb.store_base import VectorDBInterface
from norvelta.services.models.services import ModelService
from chunking_fixtures import RecordingTokenizer
from resource_fixtures import (  # frozen_heap: a fixture, found by its name
    Boom, FailingModel, FailingTokenizer, SkewedTokenizer, SurrogateTolerantTokenizer, TinyModel,
    flat, frozen_heap, quiet, raises, rounds_until_flat, tiny_embedder)
from tokenizer_factory import wordpiece

pytestmark = pytest.mark.usefixtures("frozen_heap")

WORDS = [f"w{i}" for i in range(1300)]
TEXT = " ".join(WORDS[:200])          # four windows of max_length 60
LONG_TEXT = " ".join(WORDS[:1200])    # three windows of the default 510
SMALL = dict(max_length=60, overlap=8)


@pytest.fixture(scope="module")
def tok():
    return wordpiece(WORDS, ["x", "grown"])


def tiny_library(tok):
    """Model loads (after a switch or a reset) give a TinyModel at once."""
    return lambda name, device=None: TinyModel(tok)


DUMP_PREFIX = "leaktest-"
# Mismatch dumps get names that can be found and removed.
DUMP_NAMES = SimpleNamespace(uuid4=lambda: f"{DUMP_PREFIX}{uuid.uuid4()}")


@pytest.fixture
def library(tok, monkeypatch):
    monkeypatch.setattr(dense_encoder, "SentenceTransformer", tiny_library(tok))


@pytest.fixture
def dumps(monkeypatch):
    monkeypatch.setattr(dense_encoder, "uuid", DUMP_NAMES)
    yield
    remove_dumps()


def remove_dumps():
    for path in Path("/tmp").glob(f"mismatched_tokens_{DUMP_PREFIX}*.txt"):
        path.unlink(missing_ok=True)


@pytest.fixture(scope="module")
def ctx(tok):
    model_id = uuid.UUID(int=7)
    ModelService.add_model(model_id, "none")
    yield SimpleNamespace(
        tok=tok, emb=tiny_embedder(tok), deep=tiny_embedder(wordpiece(["w", "v"], ["x"])),
        model_id=model_id,
        columns={"text": ["w1 w2", "w3"], "lang": ["en", "de"]},
        array_column={"text": np.array(["w1 w2", "w3"], dtype=object), "n": [1, 2]},
        contract_embedder=concrete(EmbeddingInterface)(),
        contract_store=concrete(VectorDBInterface)())
    ModelService.reset()


@pytest.fixture(scope="module")
def warmed(ctx):
    """Every operation run a few times first: what a first use fills once
    (the interpreter's and the libraries' caches) is not counted."""
    with pytest.MonkeyPatch.context() as mp, quiet():
        mp.setattr(dense_encoder, "SentenceTransformer", tiny_library(ctx.tok))
        mp.setattr(dense_encoder, "uuid", DUMP_NAMES)
        for _, _, make in CASES:
            operation = make(ctx)
            for _ in range(20):
                operation()
    remove_dumps()
    return ctx


def concrete(base):
    """A subclass overriding every operation by delegating to the contract."""
    namespace = {name: (lambda name: lambda self, *a, **k: getattr(base, name)(self, *a, **k))(name)
                 for name in base.__abstractmethods__}
    return type("Concrete" + base.__name__, (base,), namespace)


def construct_from_catalogue(c):
    SentenceTransformerEmbedding(c.model_id)
    # The stand-in catalogue records every service and lookup it sees.
    ModelService.created.clear()
    ModelService.lookups.clear()


def switching(c):
    names = itertools.cycle(["model-a", "model-b"])
    return lambda: c.emb("w1 w2", model_name=next(names))


def over_opcount(c):
    def step():
        c.emb.opcount = 1001
        c.emb("w1 w2")
    return step


def skewed(c, skew):
    def step():
        c.emb.chunk_text(TEXT, tokenizer=SkewedTokenizer(c.tok, skew, text=TEXT), **SMALL)
        remove_dumps()
    return step


def debug_embed_chunks(c):
    def step():
        c.emb.debug_mode = "1"
        try:
            c.emb.embed_chunks(["w1 w2", "w3"])
        finally:
            c.emb.debug_mode = False
    return step


def long_generate(c):
    def step():
        c.emb.max_sequence = 2
        try:
            c.emb.generate_embedding("w1 w2 w3")
        finally:
            c.emb.max_sequence = 510
    return step


def reset_loaded(c):
    def step():
        c.emb.model = TinyModel(c.tok)
        c.emb.tokenizer
        c.emb.reset_model()
        c.emb.model  # loads again, through the patched library
    return step


def failing_batch(c):
    def step():
        c.emb.model = FailingModel(c.tok, 1, Boom())
        try:
            c.emb({"text": ["w1"]})
        finally:
            c.emb.model = TinyModel(c.tok)
    return step


E, V = EmbeddingInterface, VectorDBInterface

# name, calls, operation built from the context
CASES = [
    # construction
    ("construct", 2000, lambda c: lambda: SentenceTransformerEmbedding("none")),
    ("construct default model", 2000, lambda c: lambda: SentenceTransformerEmbedding()),
    ("construct from catalogue", 1000, lambda c: lambda: construct_from_catalogue(c)),
    ("construct invalid model", 2000,
     lambda c: raises(ValueError, lambda: SentenceTransformerEmbedding(None))),
    ("construct bad device", 2000,
     lambda c: raises(TypeError, lambda: SentenceTransformerEmbedding("none", device=1))),
    ("construct unknown keyword", 2000,
     lambda c: raises(TypeError, lambda: SentenceTransformerEmbedding(colour=1))),
    # chunk_text
    ("chunk short", 3000, lambda c: lambda: c.emb.chunk_text("w1 w2 w3", preamble_text="w9")),
    ("chunk empty", 3000, lambda c: lambda: c.emb.chunk_text("")),
    ("chunk windows aligned", 600, lambda c: lambda: c.emb.chunk_text(TEXT, **SMALL)),
    ("chunk windows unaligned", 2000,
     lambda c: lambda: c.emb.chunk_text(TEXT, autofields=[], preamble_text="w7 w8", **SMALL)),
    ("chunk huge sizes", 2000, lambda c: lambda: c.emb.chunk_text(TEXT, max_length=2**70)),
    ("chunk size ValueError", 3000,
     lambda c: raises(ValueError, lambda: c.emb.chunk_text("w1", max_length=9))),
    ("chunk no-room ValueError", 2000,
     lambda c: raises(ValueError, lambda: c.emb.chunk_text(
         TEXT, max_length=30, overlap=10, preamble_text=" ".join(WORDS[800:820])))),
    ("chunk carry-depth ValueError", 1000,
     lambda c: raises(ValueError, lambda: c.deep.chunk_text(
         "w" + "x" * 80 + " v", max_length=63, overlap=0, autofields=[]))),
    ("chunk boundary TypeError", 3000,
     lambda c: raises(TypeError, lambda: c.emb.chunk_text(None))),
    ("chunk arity TypeError", 3000, lambda c: raises(TypeError, lambda: c.emb.chunk_text())),
    ("chunk repeated keyword", 3000,
     lambda c: raises(TypeError, lambda: c.emb.chunk_text("w1", text="w2"))),
    ("chunk alignment dump", 200, lambda c: skewed(c, "end")),
    ("chunk alignment pass limit", 200, lambda c: skewed(c, "starve")),
    ("chunk alignment final token", 200, lambda c: skewed(c, "other")),
    ("chunk UnicodeEncodeError", 500,
     lambda c: raises(UnicodeEncodeError, lambda: c.emb.chunk_text(
         TEXT.replace("w100 ", "w100\ud800 "), tokenizer=SurrogateTolerantTokenizer(c.tok),
         **SMALL))),
    ("chunk tokenizer raises", 1000,
     lambda c: raises(Boom, lambda: c.emb.chunk_text(
         TEXT, tokenizer=FailingTokenizer(c.tok, "encode", 6, Boom()), **SMALL))),
    # encoding
    ("embed_chunks", 3000, lambda c: lambda: c.emb.embed_chunks(["w1", "w2", "w3"], batch_size=2)),
    ("embed_chunks debug check", 2000, debug_embed_chunks),
    ("embed_chunks tuple TypeError", 3000,
     lambda c: raises(TypeError, lambda: c.emb.embed_chunks(("w1",)))),
    ("embed_chunks batch_size ValueError", 3000,
     lambda c: raises(ValueError, lambda: c.emb.embed_chunks(["w1"], batch_size=0))),
    ("embed_chunks model raises", 3000,
     lambda c: raises(Boom, lambda: c.emb.embed_chunks(
         ["w1"], model=FailingModel(c.tok, 1, Boom())))),
    ("generate_embedding", 3000, lambda c: lambda: c.emb.generate_embedding("w1 w2")),
    ("generate_embedding warning", 2000, long_generate),
    ("generate_embedding KeyError", 3000,
     lambda c: raises(KeyError, lambda: c.emb.generate_embedding("w1", mode="Query"))),
    # small operations and model life
    ("instructions", 3000, lambda c: lambda: c.emb.instructions("chat", "passage")),
    ("preamble prefix", 3000, lambda c: lambda: c.emb._get_preamble_prefix("a <<< b", "<<<")),
    ("reset and reload", 2000, reset_loaded),
    # the batch call, in each input shape
    ("batch string", 2000, lambda c: lambda: c.emb("w1 w2 w3")),
    ("batch columns", 2000, lambda c: lambda: c.emb(c.columns, return_text=True)),
    ("batch array column", 2000, lambda c: lambda: c.emb(c.array_column)),
    ("batch str_ array TypeError", 2000,
     lambda c: raises(TypeError, lambda: c.emb({"text": np.array(["w1", "w2"])}))),
    ("batch single values", 2000, lambda c: lambda: c.emb({"text": "w1 w2", "n": 3, "f": True})),
    ("batch rows", 2000, lambda c: lambda: c.emb([{"text": "w1", "id": 1}, {"text": "w2", "id": 2}])),
    ("batch array of rows", 2000,
     lambda c: lambda: c.emb(np.array([{"text": "w1"}, {"text": "w2 w3"}], dtype=object))),
    ("batch merging with preamble", 2000,
     lambda c: lambda: c.emb({"text": [TEXT], "preamble": ["w5 <<< w6"], "offset": [100]},
                             preamble_separator="<<<", return_text=True)),
    ("batch long text aligned", 200, lambda c: lambda: c.emb({"text": [LONG_TEXT]})),
    ("batch none and empty dict", 3000, lambda c: lambda: (c.emb(None), c.emb({}))),
    ("batch model switch", 1000, switching),
    ("batch opcount reset", 1000, over_opcount),
    ("batch empty list TypeError", 3000, lambda c: raises(TypeError, lambda: c.emb([]))),
    ("batch mapping ValueError", 2000,
     lambda c: raises(ValueError, lambda: c.emb({"text": "x", "tags": ("a",)}))),
    ("batch row KeyError", 2000,
     lambda c: raises(KeyError, lambda: c.emb([{"text": "a", "id": 1}, {"text": "b"}]))),
    ("batch empty row StopIteration", 2000, lambda c: raises(StopIteration, lambda: c.emb([{}]))),
    ("batch rows not mappings", 2000, lambda c: raises(TypeError, lambda: c.emb([1, 2]))),
    ("batch tuple AttributeError", 2000, lambda c: raises(AttributeError, lambda: c.emb(("a",)))),
    ("batch short column IndexError", 2000,
     lambda c: raises(IndexError, lambda: c.emb({"id": [1], "text": ["a", "b"]}))),
    ("batch without text ValueError", 2000,
     lambda c: raises(ValueError, lambda: c.emb({"body": ["a"]}))),
    ("batch bad offset TypeError", 2000,
     lambda c: raises(TypeError, lambda: c.emb({"text": ["w1"], "offset": [None]}))),
    ("batch boundary TypeError", 3000,
     lambda c: raises(TypeError, lambda: c.emb("w1", model_name=3))),
    ("batch model raises", 2000, lambda c: raises(Boom, failing_batch(c))),
    # the contracts
    ("contract chunk_text", 3000, lambda c: lambda: E.chunk_text(c.contract_embedder, "t", 10)),
    ("contract __call__", 3000, lambda c: lambda: E.__call__(c.contract_embedder, {}, "m")),
    ("contract boundary TypeError", 3000,
     lambda c: raises(TypeError, lambda: E.chunk_text(c.contract_embedder, "t", True))),
    ("contract unknown keyword", 3000,
     lambda c: raises(TypeError, lambda: E.chunk_text(c.contract_embedder, "t", usecase="qa"))),
    ("contract abstract instantiation", 3000, lambda c: raises(TypeError, E)),
    ("store search with keywords", 3000,
     lambda c: lambda: V.search_vector(c.contract_store, "c", "v", limit=3, extra=[1])),
    ("store insert_batch TypeError", 3000,
     lambda c: raises(TypeError, lambda: V.insert_batch(c.contract_store, (), (), "c"))),
    ("store arity TypeError", 3000,
     lambda c: raises(TypeError, lambda: V.search_vector(c.contract_store, *"abcdef"))),
]


@pytest.mark.parametrize("name, calls, make", CASES, ids=[case[0] for case in CASES])
def test_operation_leaves_nothing_behind(warmed, library, dumps, name, calls, make):
    history = rounds_until_flat(make(warmed), calls)
    assert flat(history[-1], calls), history


# --- the real model, where its own objects come into play ----------------------


@pytest.fixture(scope="module")
def real(minilm):
    embedder = SentenceTransformerEmbedding(minilm)
    embedder.model
    # One thread: on a busy machine torch's thread team waits on whichever
    # member is descheduled, and these counts need hundreds of calls.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield embedder
    torch.set_num_threads(threads)


REAL_TEXT = (Path(__file__).resolve().parent.parent / "examples" / "sample.txt").read_text()[:3000]

REAL_CASES = [
    ("batch", lambda e: e({"text": ["Rivers run to the sea.", "Birds fly south."]})),
    ("generate_embedding", lambda e: e.generate_embedding("Where do rivers run?")),
    ("chunk aligned", lambda e: e.chunk_text(REAL_TEXT, max_length=128, overlap=16)),
]


@pytest.mark.parametrize("name, operation", REAL_CASES, ids=[c[0] for c in REAL_CASES])
def test_real_model_operation_leaves_nothing_behind(real, name, operation):
    calls = 200
    history = rounds_until_flat(lambda: operation(real), calls)
    assert flat(history[-1], calls), history


# --- references to what a caller hands in ---------------------------------------


def refcounts(*objects):
    return [sys.getrefcount(o) for o in objects]


def test_chunk_text_keeps_no_reference_to_its_arguments(ctx):
    text, preamble, autofields = " ".join(WORDS[:150]), "w1 w2", ["offset"]
    tokenizer = RecordingTokenizer(ctx.tok)
    before = refcounts(text, preamble, autofields, tokenizer)
    with quiet():
        for _ in range(50):
            ctx.emb.chunk_text(text, preamble_text=preamble, tokenizer=tokenizer,
                               autofields=autofields, **SMALL)
            with pytest.raises(ValueError):
                ctx.emb.chunk_text(text, preamble_text=preamble, tokenizer=tokenizer,
                                   autofields=autofields, max_length=9)
    assert refcounts(text, preamble, autofields, tokenizer) == before


@pytest.mark.parametrize("shape", ["columns", "single values", "rows"])
def test_batch_call_keeps_no_reference_to_the_batch(ctx, shape):
    text, autofields = " ".join(WORDS[:40]), ["offset"]
    batch = {
        "columns": {"text": [text, "w5"], "model_name": ["m", "m"]},
        "single values": {"text": text, "n": 3},
        "rows": [{"text": text, "n": 1}, {"text": "w5", "n": 2}],
    }[shape]
    parts = list(batch.values()) if isinstance(batch, dict) else list(batch)
    before = refcounts(batch, text, autofields, *parts)
    with quiet():
        for _ in range(50):
            ctx.emb(batch, autofields=autofields)
            with pytest.raises(TypeError):
                # Refused by chunk_text, inside the item loop.
                ctx.emb(batch, autofields=tuple(autofields))
    assert refcounts(batch, text, autofields, *parts) == before


def test_shared_default_lists_gain_no_reference(ctx):
    lists = [SentenceTransformerEmbedding.chunk_text.__defaults__[7],
             SentenceTransformerEmbedding.__call__.__defaults__[5]]
    before = refcounts(*lists)
    with quiet():
        for _ in range(50):
            ctx.emb.chunk_text(TEXT, **SMALL)
            ctx.emb({"text": [TEXT]})
    assert refcounts(*lists) == before


# --- what the embedder owns and what it returns -----------------------------------


def test_model_and_tokenizer_die_after_reset(ctx):
    embedder = tiny_embedder(ctx.tok)
    model = weakref.ref(embedder.model)
    embedder.chunk_text(TEXT, **SMALL)
    embedder({"text": ["w1 w2"]})
    assert embedder.tokenizer is ctx.tok
    embedder.reset_model()
    assert model() is None
    assert embedder._model is None and embedder._tokenizer is None


def test_real_model_dies_after_reset(minilm):
    embedder = SentenceTransformerEmbedding(minilm)
    model = weakref.ref(embedder.model)
    tokenizer = weakref.ref(embedder.tokenizer)
    embedder({"text": ["Rivers run to the sea."]})
    embedder.reset_model()
    gc.collect()
    assert model() is None and tokenizer() is None


class Tag:
    """A metadata value whose references can be counted."""


def test_result_and_its_lists_die_when_dropped(ctx):
    tag = Tag()
    encoded = []
    model = ctx.emb.model
    original = model.encode
    model.encode = lambda texts, **kw: encoded.append(original(texts, **kw)) or encoded[-1]
    try:
        result = ctx.emb({"text": [TEXT, "w1"], "tag": [tag, tag]}, return_text=True)
    finally:
        del model.encode
    array = weakref.ref(encoded.pop())
    assert len(result["tag"]) == 2 and all(t is tag for t in result["tag"])
    # Only the result holds its lists (the argument of getrefcount aside).
    assert [sys.getrefcount(result[key]) for key in result] == [2] * len(result)
    assert sys.getrefcount(result) == 2
    before_drop = sys.getrefcount(tag)
    del result
    assert sys.getrefcount(tag) == before_drop - 2
    assert array() is None


def test_chunk_result_is_the_callers_alone(ctx):
    result = ctx.emb.chunk_text(TEXT, **SMALL)
    assert sys.getrefcount(result) == 2
    assert [sys.getrefcount(result[i]) for i in range(3)] == [2, 2, 2]


def test_embedder_dies_when_dropped(ctx):
    embedder = tiny_embedder(ctx.tok)
    embedder.chunk_text(TEXT, **SMALL)
    embedder({"text": ["w1"]})
    with pytest.raises(ValueError):
        embedder.chunk_text("w1", max_length=9)
    ref = weakref.ref(embedder)
    del embedder
    gc.collect()
    assert ref() is None
