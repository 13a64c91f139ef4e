"""The embedding pipeline: the batch call, embed_chunks, generate_embedding
and the first-tier prefix."""

import logging
import types

import numpy as np
import pytest
import torch

from norvelta.middleware.embedding import dense_encoder
from norvelta.middleware.embedding.dense_encoder import SentenceTransformerEmbedding

LOGGER = "norvelta.middleware.embedding.dense_encoder"
BANG = "!" * 19 + " WARNING: "

# Logger.warn is deprecated in the standard library but is the method the
# embedder logs through.
pytestmark = pytest.mark.filterwarnings("ignore:The 'warn' method is deprecated")


class FakeModel:
    """Records every encode call; each vector is ("vec", text)."""

    def __init__(self):
        self.calls = []

    def encode(self, texts, **kwargs):
        self.calls.append((texts, kwargs, torch.is_grad_enabled()))
        return [("vec", text) for text in texts]


class FakeChunker:
    """chunk_text stand-in: a fixed result per text, or the text whole."""

    def __init__(self, results=None):
        self.results = results or {}
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        text = args[0]
        return self.results.get(text, ([text], [1], [0]))


@pytest.fixture(scope="session")
def st_model(minilm):
    from sentence_transformers import SentenceTransformer

    return SentenceTransformer(minilm, device="cpu")


@pytest.fixture
def embedder(minilm):
    """An embedder whose model loads from disk on first use."""
    return SentenceTransformerEmbedding(minilm)


@pytest.fixture
def fake(minilm):
    """An embedder with a recording model and chunker in place: no load."""
    emb = SentenceTransformerEmbedding(minilm)
    emb.model = FakeModel()
    emb.chunk_text = FakeChunker()
    emb.max_sequence = 512
    return emb


def texts_of(calls):
    return [texts for texts, _, _ in calls]


# --- embed_chunks -------------------------------------------------------------


@pytest.mark.parametrize(
    "count, batch_size, slices",
    [
        (0, 64, []),
        (65, 64, [64, 1]),
        (5, 2, [2, 2, 1]),
        (3, 3, [3]),
        (3, 100, [3]),
        (3, -1, []),
    ],
)
def test_embed_chunks_slices(embedder, count, batch_size, slices):
    model = FakeModel()
    texts = [f"t{i}" for i in range(count)]
    result = embedder.embed_chunks(texts, model, batch_size)
    assert [len(t) for t in texts_of(model.calls)] == slices
    assert result == ([("vec", t) for t in texts] if slices else [])
    for sent, kwargs, grad in model.calls:
        assert type(sent) is list and sent is not texts
        assert list(kwargs.items()) == [("show_progress_bar", False), ("normalize_embeddings", True)]
        assert grad is False
    assert embedder._model is None  # no debug check: the own model stays unloaded


@pytest.mark.parametrize("batch_size, error", [(0, ValueError), ("8", TypeError), (2.0, TypeError)])
def test_embed_chunks_bad_batch_size_leaves_no_grad(embedder, batch_size, error):
    model = FakeModel()
    with pytest.raises(error):
        embedder.embed_chunks(["a", "b"], model, batch_size)
    assert model.calls == []
    assert torch.is_grad_enabled()


def test_embed_chunks_encode_error_leaves_no_grad(embedder):
    class Failing:
        def encode(self, texts, **kwargs):
            assert not torch.is_grad_enabled()
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        embedder.embed_chunks(["a"], Failing())
    assert torch.is_grad_enabled()


class Suppressing:
    """An encoding context whose __exit__ swallows every error."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return True


def test_an_encoding_context_that_suppresses_the_error(embedder, monkeypatch):
    # As the same Python code would: embed_chunks returns what it has,
    # generate_embedding has no embedding to return.
    class Failing:
        def encode(self, texts, **kwargs):
            raise RuntimeError("boom")

    monkeypatch.setattr(dense_encoder, "torch", types.SimpleNamespace(no_grad=Suppressing))
    assert embedder.embed_chunks(["a"], Failing()) == []
    with pytest.raises(UnboundLocalError, match="local variable 'embedding'"):
        embedder.generate_embedding("a", Failing())


class ListSub(list):
    pass


@pytest.mark.parametrize(
    "chunks, got", [(("a",), "tuple"), (ListSub(["a"]), "ListSub"), (None, "NoneType")]
)
def test_embed_chunks_takes_only_a_list(embedder, chunks, got):
    with pytest.raises(TypeError) as info:
        embedder.embed_chunks(chunks, FakeModel())
    assert str(info.value) == (
        f"Argument 'text_chunks' has incorrect type (expected list, got {got})"
    )


def test_embed_chunks_hands_on_non_strings(embedder):
    model = FakeModel()
    items = [1, None]
    assert embedder.embed_chunks(items, model) == [("vec", 1), ("vec", None)]


@pytest.mark.parametrize("model", [None, 0, ""])
def test_false_model_means_the_embedders_own(embedder, st_model, model):
    embedder.model = own = FakeModel()
    embedder.embed_chunks(["a"], model)
    embedder.model = st_model
    assert own.calls and own.calls[0][0] == ["a"]
    # generate_embedding counts with the embedder's tokenizer, so it needs a
    # real model to encode with as well.
    vector = embedder.generate_embedding("a", model)
    np.testing.assert_allclose(vector, st_model.encode(["a"], normalize_embeddings=True)[0],
                               atol=1e-6)


def test_embed_chunks_empty_list_still_loads_the_model(embedder):
    assert embedder.embed_chunks([]) == []
    assert embedder._model is not None
    assert embedder.max_sequence == 256


def test_embed_chunks_debug_check(embedder, caplog):
    embedder.debug_mode = "1"
    model = FakeModel()
    fits, too_long = "hello " * 510, "hello " * 511  # 512 and 513 with [CLS]/[SEP]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = embedder.embed_chunks([fits, too_long], model)
    # The threshold is 512; the message names the loaded model's own limit.
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        BANG + "text is 513 tokens, which is longer than the model's max_length of 256"
    ]
    assert texts_of(model.calls) == [[fits, too_long]]
    assert len(result) == 2


# --- generate_embedding ---------------------------------------------------------


def test_generate_embedding_warns_above_max_sequence(embedder, st_model, caplog):
    at_limit, above = "hello " * 256, "hello " * 257
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        embedder.generate_embedding(at_limit, st_model)
        assert [r for r in caplog.records if r.name == LOGGER] == []
        vector = embedder.generate_embedding(above, st_model)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        BANG + "text " + above + " is 257 tokens, which is longer than the model's max_length of 256"
    ]
    assert vector.shape == (384,)


def test_generate_embedding_puts_the_instruction_in_front(embedder, st_model):
    embedder.model = st_model
    embedder.instructions = lambda usecase, mode: f"<{usecase}/{mode}> "
    model = FakeModel()
    assert embedder.generate_embedding("text", model) == ("vec", "<qa/query> text")
    assert embedder.generate_embedding("", model, "chat", "key") == ("vec", "<chat/key> ")
    assert [kwargs for _, kwargs, _ in model.calls] == [{"normalize_embeddings": True}] * 2
    assert [grad for _, _, grad in model.calls] == [False, False]


def test_generate_embedding_with_own_model_loads_the_embedders_for_counting(embedder):
    model = FakeModel()
    embedder.generate_embedding("some text", model)
    assert embedder._model is not None
    assert texts_of(model.calls) == [["some text"]]


def test_generate_embedding_is_unit_length_and_matches_the_model(embedder, st_model):
    vector = embedder.generate_embedding("The cat sat on the mat.")
    expected = st_model.encode(["The cat sat on the mat."], normalize_embeddings=True)[0]
    np.testing.assert_allclose(vector, expected, atol=1e-6)
    assert np.linalg.norm(vector) == pytest.approx(1.0, abs=1e-5)


# --- _get_preamble_prefix ---------------------------------------------------------


@pytest.mark.parametrize(
    "preamble, separator, prefix",
    [
        ("Title <<< Section <<< Sub", "<<<", "Title "),
        ("<<<x", "<<<", ""),
        ("Title", "<<<", None),
        ("", "<<<", None),
        (None, "<<<", None),
        ("Title <<< Section", "", None),
        ("Title <<< Section", None, None),
        ("a|b|c", "|", "a"),
    ],
)
def test_get_preamble_prefix(fake, preamble, separator, prefix):
    assert fake._get_preamble_prefix(preamble, separator) == prefix


def test_get_preamble_prefix_boundary(fake):
    with pytest.raises(TypeError, match="Argument 'preamble_separator' has incorrect type"):
        fake._get_preamble_prefix("a", b"<<<")


# --- __call__: call boundary and empty batches -----------------------------------


@pytest.mark.parametrize("name", ["model_name", "usecase", "mode", "preamble_separator"])
def test_call_boundary_refuses_non_strings(fake, name):
    batch = {"text": ["a"]}
    with pytest.raises(TypeError) as info:
        fake(batch, **{name: 1})
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected str, got int)"
    assert batch == {"text": ["a"]}


def test_call_default_autofields_is_one_shared_list(fake):
    defaults = SentenceTransformerEmbedding.__call__.__defaults__
    assert defaults == (None, None, None, None, False, ["model_name", "source", "offset"])
    assert SentenceTransformerEmbedding.__call__.__defaults__ is defaults
    fake("hello")
    assert fake.chunk_text.calls[0][1]["autofields"] is defaults[-1]


@pytest.mark.parametrize("batch", [None, {}])
def test_none_and_empty_dict_come_back_unchanged(embedder, batch):
    assert embedder(batch) is batch
    assert embedder._model is None


class DictSub(dict):
    pass


@pytest.mark.parametrize(
    "batch, type_name",
    [
        ([], "list"),
        ("", "str"),
        ((), "tuple"),
        (0, "int"),
        (False, "bool"),
        (DictSub(), "DictSub"),
        (np.array([]), "numpy.ndarray"),
    ],
)
def test_other_empty_batches_are_refused(embedder, batch, type_name):
    with pytest.raises(TypeError) as info:
        embedder(batch)
    assert str(info.value) == f"Expected dict, got {type_name}"
    assert embedder._model is None


# --- __call__: input shapes ----------------------------------------------------------


def test_string_batch(fake):
    assert list(fake("hello")) == ["model_name", "offset", "embeddings"]
    result = fake("hello", return_text=True)
    assert list(result) == ["text", "model_name", "offset", "embeddings"]
    assert result["text"] == ["hello"]


def test_mapping_of_columns_is_the_callers_own(fake, minilm):
    batch = {"text": ["a", "b"], "lang": ["en", "de"]}
    result = fake(batch)
    assert list(batch) == ["text", "lang", "model_name"]
    assert batch["model_name"] == [minilm, minilm]
    assert list(result) == ["lang", "model_name", "offset", "embeddings"]
    assert result["lang"] == ["en", "de"] and result["lang"] is not batch["lang"]
    assert result["embeddings"] == [("vec", "a"), ("vec", "b")]


def test_model_name_column_takes_the_length_of_the_first_column(fake):
    batch = {"id": [1, 2, 3], "text": ["a", "b"]}
    result = fake(batch)
    assert len(batch["model_name"]) == 3
    assert result["id"] == [1, 2]


def test_mapping_of_single_values_is_copied(fake):
    batch = {"text": "one text", "n": 3, "flag": True}
    result = fake(batch)
    assert batch == {"text": "one text", "n": 3, "flag": True}
    assert (result["n"], result["flag"]) == ([3], [True])
    assert fake.chunk_text.calls[0][0] == ("one text",)


@pytest.mark.parametrize(
    "batch, tail",
    [
        ({"text": "x", "tags": ("a",)}, "dict with keys ['text', 'tags'] and value types ['str', 'tuple']"),
        ({"text": ["a"], "lang": "en"}, "dict with keys ['text', 'lang'] and value types ['list', 'str']"),
        (DictSub(text=None), "DictSub with keys ['text'] and value types ['NoneType']"),
    ],
)
def test_mapping_of_neither_shape(fake, batch, tail):
    with pytest.raises(ValueError) as info:
        fake(batch)
    assert str(info.value) == (
        "Batch must be a list of dicts, dict of lists, a string, or a dict with all string "
        "or int values. Got a " + tail
    )


@pytest.mark.parametrize("as_array", [False, True])
def test_list_of_rows_takes_the_first_rows_keys(fake, as_array):
    rows = [{"text": "a", "id": 1}, {"id": 2, "text": "b", "x": 0}]
    result = fake(np.array(rows, dtype=object) if as_array else rows, return_text=True)
    assert list(result) == ["text", "id", "model_name", "offset", "embeddings"]
    assert result["id"] == [1, 2]


def test_array_column(fake):
    result = fake({"text": np.array(["a", "b"], dtype=object), "n": np.array([1, 2])})
    assert result["n"] == [1, 2]
    assert result["embeddings"] == [("vec", "a"), ("vec", "b")]


@pytest.mark.parametrize(
    "batch, error",
    [
        ([{"text": "a", "id": 1}, {"text": "b"}], KeyError),
        ([{}], StopIteration),
        ([1, 2], TypeError),
        (("a",), AttributeError),
    ],
)
def test_malformed_batches(fake, batch, error):
    with pytest.raises(error):
        fake(batch)


def test_missing_text_is_refused_after_the_model_loads(embedder, minilm):
    batch = {"body": ["x"]}
    with pytest.raises(ValueError) as info:
        embedder(batch)
    assert str(info.value) == "Batch must contain a 'text' key containing the string to embed"
    assert embedder._model is not None
    assert batch == {"body": ["x"], "model_name": [minilm]}


# --- __call__: model switch and reset -----------------------------------------------------


@pytest.fixture
def resets(fake):
    calls = []
    fake.reset_model = lambda: calls.append(fake.model_name)
    return calls


@pytest.mark.parametrize("name", [None, "", "same"])
def test_no_switch(fake, resets, name):
    fake.model_name = "same"
    fake("a", model_name=name)
    assert resets == [] and fake.model_name == "same"


def test_switch_resets_and_the_column_names_the_new_model(fake, resets):
    fake.model_name = "old"
    batch = {"text": ["a", "b"]}
    result = fake(batch, model_name="new")
    assert resets == ["new"] and fake.model_name == "new"
    assert result["model_name"] == ["new", "new"] and batch["model_name"] == ["new", "new"]


def test_switch_embeds_with_the_new_model(minilm, st_model):
    emb = SentenceTransformerEmbedding("not-loaded")
    emb.model = FakeModel()
    emb.chunk_text = FakeChunker()
    result = emb({"text": ["a cat"]}, model_name=minilm)
    assert result["model_name"] == [minilm]
    assert emb.model_name == minilm
    np.testing.assert_allclose(result["embeddings"][0],
                               st_model.encode(["a cat"], normalize_embeddings=True)[0], atol=1e-6)


@pytest.mark.parametrize("opcount, expected", [(1000, 0), (1001, 1)])
def test_reset_when_opcount_is_above_its_limit(fake, resets, opcount, expected):
    fake.opcount = opcount
    fake("a")
    assert len(resets) == expected


# --- __call__: items, chunking and merging --------------------------------------------


def test_chunk_text_is_called_by_keyword(fake):
    fake({"text": ["a", "b"], "preamble": ["P1", "P2"]}, mode="query")
    assert [(args, list(kwargs.items())[:3]) for args, kwargs in fake.chunk_text.calls] == [
        (("a",), [("preamble_text", "P1"), ("mode", "query"), ("usecase", "qa")]),
        (("b",), [("preamble_text", "P2"), ("mode", "query"), ("usecase", "qa")]),
    ]
    assert list(fake.chunk_text.calls[0][1]) == ["preamble_text", "mode", "usecase", "autofields"]


@pytest.mark.parametrize("mode, usecase", [(None, None), ("", "")])
def test_empty_mode_and_usecase_take_the_defaults(fake, mode, usecase):
    fake({"text": ["a"]}, mode=mode, usecase=usecase)
    kwargs = fake.chunk_text.calls[0][1]
    assert (kwargs["mode"], kwargs["usecase"]) == ("passage", "qa")
    assert "preamble_text" in kwargs and kwargs["preamble_text"] == ""


def test_default_mode_must_be_a_string(fake):
    fake.default_mode = 3
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        fake("a")


@pytest.mark.parametrize(
    "result, message",
    [
        ((["a"], [1]), "need more than 2 values to unpack"),
        ((["a"],), "need more than 1 value to unpack"),
        ((["a"], [1], [0], []), "too many values to unpack (expected 3)"),
    ],
)
def test_chunker_result_must_unpack_into_three(fake, result, message):
    fake.chunk_text = lambda text, **kwargs: result
    with pytest.raises(ValueError) as info:
        fake("a")
    assert str(info.value) == message


def test_item_text_without_length_fails_before_chunking(fake):
    with pytest.raises(TypeError):
        fake({"text": [5]})
    assert fake.chunk_text.calls == []


def test_debug_line_per_item(fake, caplog):
    texts = ["a", "b" * 1234, "c"]
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        fake({"text": texts})
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Processing")]
    assert lines == [
        "Processing item 1 of 3 which has length 1",
        "Processing item 2 of 3 which has length 1234",
        "Processing item 3 of 3 which has length 1",
    ]


def rows(texts, counts, offsets):
    return (texts, counts, offsets)


@pytest.mark.parametrize(
    "extra, separator, chunks, expected",
    [
        pytest.param(
            {}, None,
            rows(["c0", "c1", "c2", "c3"], [100, 100, 500, 100], [0, 300, 600, 1900]),
            [("c0c1", 0), ("c2", 600), ("c3", 1900)],
            id="size-decides",
        ),
        pytest.param({}, None, rows(["a", "b"], [300, 112], [0, 5]), [("a", 0), ("b", 5)],
                     id="limit-is-exclusive"),
        pytest.param({}, None, rows(["a", "b"], [300, 111], [0, 5]), [("ab", 0)], id="just-below"),
        pytest.param({}, None, rows(["a", "b", "c"], [10, 412, 10], [0, 1, 2]),
                     [("a", 0), ("b", 1), ("c", 2)], id="big-chunk-alone"),
        pytest.param({}, None, rows(["big", "s"], [999, 1], [0, 7]), [("big", 0), ("s", 7)],
                     id="first-chunk-whatever-size"),
        # With a preamble, the chunks below are slices of the item's text at
        # their offsets (source form) unless the case says otherwise.
        pytest.param(
            {"text": "alpha beta gamma <<< delta", "preamble": "P|"}, "<<<",
            rows(["alpha beta ", "gamma <<< delta"], [5, 5], [0, 11]),
            [("P|alpha beta ", 0), ("P|gamma <<< delta", 11)],
            id="prefixes-differ",
        ),
        pytest.param(
            {"text": "alpha beta", "preamble": "P|"}, "<<<", rows(["alpha ", "beta"], [5, 5], [0, 6]),
            [("P|alpha beta", 0)],
            id="prefixes-none-join-preamble-once",
        ),
        pytest.param(
            {"text": "x <<< 1x <<< 2y <<< 3", "preamble": "P|"}, "<<<",
            rows(["x <<< 1", "x <<< 2", "y <<< 3"], [5, 5, 5], [0, 7, 14]),
            [("P|x <<< 1x <<< 2", 0), ("P|y <<< 3", 14)],
            id="same-title-joins",
        ),
        # A chunk in decoded form already holds the rendered preamble: the row
        # it begins holds it once. Joining stays plain concatenation.
        pytest.param(
            {"text": "Hello", "preamble": "P|"}, "<<<", rows(["p | hello"], [4], [0]),
            [("p | hello", 0)],
            id="decoded-begins-its-row-alone",
        ),
        pytest.param(
            {"text": "a b <<< c", "preamble": "P|"}, "<<<",
            rows(["a ", "p | b <<< c", "p | b <<< d"], [5, 5, 5], [0, 2, 2]),
            [("P|a ", 0), ("p | b <<< cp | b <<< d", 2)],
            id="decoded-after-source-joins-plainly",
        ),
        pytest.param(
            {"text": "ab", "preamble": "P|"}, None,
            rows(["a", "b", "b", "b"], [300, 300, 300, 300], [-1, 2, 2**70, 1]),
            [("a", -1), ("b", 2), ("b", 2**70), ("P|b", 1)],
            id="offset-outside-the-text-is-decoded",
        ),
        pytest.param(
            {"text": "a\ud800b", "preamble": "P|"}, None,
            rows(["\ud800b", "p | \ud800"], [300, 300], [1, 1]),
            [("P|\ud800b", 1), ("p | \ud800", 1)],
            id="lone-surrogates-compared-without-error",
        ),
        pytest.param(
            {"text": "ab", "preamble": "P|"}, None,
            rows(["p | ab"], [5], [0.0]), [("P|p | ab", 0.0)],
            id="offset-not-an-int-keeps-the-preamble",
        ),
        pytest.param(
            {"text": b"ab", "preamble": "P|"}, None, rows(["ab"], [5], [0]), [("P|ab", 0)],
            id="text-not-a-str-keeps-the-preamble",
        ),
        pytest.param(
            {}, "<<<", rows(["x <<< 1", "y <<< 2"], [5, 5], [0, 7]), [("x <<< 1y <<< 2", 0)],
            id="no-preamble-column-no-prefix",
        ),
        pytest.param({"offset": 1000}, None, rows(["a", "b", "c"], [300, 300, 10], [0, 40, 80]),
                     [("a", 1000), ("bc", 1040)], id="base-offset"),
        pytest.param({"preamble": ""}, None, rows(["", "b"], [1, 500], [0, 3]), [("b", 3)],
                     id="empty-row-not-emitted"),
        pytest.param({}, None, rows([], [], []), [], id="no-chunks"),
    ],
)
def test_merging(fake, extra, separator, chunks, expected):
    item = {"text": "T", **extra}
    fake.chunk_text = FakeChunker({item["text"]: chunks})
    result = fake({k: [v] for k, v in item.items()}, preamble_separator=separator, return_text=True)
    assert list(zip(result["text"], result["offset"])) == expected
    assert result["embeddings"] == [("vec", text) for text, _ in expected]
    for key, value in extra.items():
        if key not in ("text", "offset"):
            assert result[key] == [value] * len(expected)


def test_rows_never_span_items(fake):
    fake.chunk_text = FakeChunker({"a": (["a"], [1], [0]), "b": (["b"], [1], [0])})
    result = fake({"text": ["a", "b"], "preamble": ["same", "same"]},
                  preamble_separator="<<<", return_text=True)
    assert result["text"] == ["samea", "sameb"]


def test_all_texts_empty(fake):
    fake.chunk_text = lambda text, **kwargs: ([], [], [])
    result = fake({"text": ["", ""], "lang": ["en", "de"]}, return_text=True)
    assert result == {"text": [], "lang": [], "model_name": [], "offset": [], "embeddings": []}


def test_bad_item_offset_is_refused(fake):
    with pytest.raises(TypeError):
        fake({"text": ["a"], "offset": [None]})


def test_input_embeddings_column_keeps_its_place(fake):
    result = fake({"text": ["a"], "embeddings": ["old"], "lang": ["en"]})
    assert list(result) == ["embeddings", "lang", "model_name", "offset"]
    assert result["embeddings"] == [("vec", "a")]


def test_one_encoding_and_one_collection_per_call(fake, monkeypatch):
    collected = []

    class FakeGc:
        @staticmethod
        def collect():
            collected.append(True)

    monkeypatch.setattr(dense_encoder, "gc", FakeGc)
    fake({"text": [f"t{i}" for i in range(70)]})
    assert [len(t) for t in texts_of(fake.model.calls)] == [64, 6]
    assert collected == [True]


# --- end to end, with the real chunker and model ----------------------------------------


@pytest.fixture(scope="module")
def document():
    from pathlib import Path

    return (Path(__file__).resolve().parents[1] / "examples" / "sample.txt").read_text("utf-8")


def test_end_to_end(embedder, st_model, document):
    source = "Café society — " + document  # multi-byte characters before the chunks
    result = embedder({"text": [source], "source": ["sample.txt"]},
                      autofields=["offset"], return_text=True)
    assert list(result) == ["text", "source", "model_name", "offset", "embeddings"]
    assert len(result["text"]) > 1
    data = source.encode("utf-8")
    assert result["offset"][0] == 0
    for text, offset in zip(result["text"], result["offset"]):
        assert data[offset:offset + len(text.encode("utf-8"))] == text.encode("utf-8")
    assert result["offset"] == sorted(result["offset"])
    expected = st_model.encode(result["text"], normalize_embeddings=True)
    for vector, want in zip(result["embeddings"], expected):
        np.testing.assert_allclose(vector, want, atol=1e-5)
        assert np.linalg.norm(vector) == pytest.approx(1.0, abs=1e-5)
    assert result["source"] == ["sample.txt"] * len(result["text"])


def test_end_to_end_short_text_is_the_decoded_model_input(embedder):
    result = embedder({"text": ["Hello, World!"], "preamble": ["Intro: "]}, return_text=True)
    # The tokenizer's own rendering (lower-cased by this model) holds the
    # preamble already; the row holds it once.
    assert result["text"] == ["intro : hello, world!"]
    assert result["offset"] == [0]
