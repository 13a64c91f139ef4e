"""The batch call against the loaded model: rows never longer than the model
reads, and every row labelled with the model that embedded it."""

from pathlib import Path

import numpy as np
import pytest

from norvelta.middleware.embedding import dense_encoder
from norvelta.middleware.embedding.dense_encoder import SentenceTransformerEmbedding

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

pytestmark = pytest.mark.filterwarnings("ignore:The 'warn' method is deprecated")


def alphabetic_known_words(text, tokenizer):
    """The lines in alphabetic scripts, without words the vocabulary only
    knows as [UNK]: those, and syllables that the tokenizer splits into
    several ids, switch the offset alignment off, and these tests need it on."""
    unk = tokenizer.unk_token_id
    lines = [line for line in text.split("\n") if all(ord(c) < 0x1100 or 0x1E00 <= ord(c) < 0x2E80
                                                      for c in line)]
    return "\n".join(
        " ".join(w for w in line.split(" ") if unk not in tokenizer.encode(w, add_special_tokens=False))
        for line in lines)


@pytest.fixture(scope="module")
def documents(real_embedder):
    english = (EXAMPLES / "sample.txt").read_text("utf-8")
    multilingual = alphabetic_known_words((EXAMPLES / "multilingual.txt").read_text("utf-8"),
                                    real_embedder.tokenizer)
    assert any(ord(c) > 127 for c in multilingual)
    return {"english": english, "multilingual": multilingual}


@pytest.mark.parametrize("preamble", [None, "Handbook <<< Chapter one: "])
@pytest.mark.parametrize("name", ["english", "multilingual"])
def test_rows_fit_the_loaded_model(real_embedder, documents, name, preamble):
    source = documents[name]
    batch = {"text": [source]}
    if preamble is not None:
        batch["preamble"] = [preamble]
    result = real_embedder(batch, autofields=["offset"], return_text=True,
                           preamble_separator="<<<")
    limit = real_embedder.model.get_max_seq_length()
    assert limit == 256 and len(result["text"]) > 1
    tokenizer = real_embedder.tokenizer
    data = source.encode("utf-8")
    for text, offset in zip(result["text"], result["offset"]):
        assert len(tokenizer(text)["input_ids"]) <= limit
        own = text[len(preamble):] if preamble else text
        assert data[offset:offset + len(own.encode("utf-8"))] == own.encode("utf-8")


def test_the_end_of_a_row_reaches_its_vector(real_embedder, documents):
    result = real_embedder({"text": [documents["english"]]}, autofields=["offset"],
                           return_text=True)
    # The longest row is the one the old window size cut hardest.
    row = max(result["text"], key=len)
    words = row.split()
    changed = " ".join(words[:-5] + ["zebra", "volcano", "saxophone", "glacier", "umbrella"])
    vectors = real_embedder.embed_chunks([row, changed])
    assert float(np.dot(vectors[0], vectors[1])) < 0.999


# --- the window size handed to chunk_text ------------------------------------


class LimitModel:
    """A stand-in model reporting `limit`, or none at all."""

    def __init__(self, limit):
        self.tokenizer = None
        if limit is not None:
            self.get_max_seq_length = lambda: limit

    def encode(self, texts, **kwargs):
        return [("vec", text) for text in texts]


class RecordingChunker:
    def __init__(self):
        self.calls = []

    def __call__(self, text, **kwargs):
        self.calls.append(kwargs)
        return [text], [1], [0]


@pytest.fixture
def loads_with(monkeypatch):
    def make(limit):
        monkeypatch.setattr(dense_encoder, "SentenceTransformer",
                            lambda *args, **kwargs: LimitModel(limit))
        emb = SentenceTransformerEmbedding("stand-in")
        emb.chunk_text = RecordingChunker()
        return emb

    return make


@pytest.mark.parametrize("limit, max_length", [
    (512, None),
    (8192, None),
    (None, None),   # no get_max_seq_length: the starting 510 stays
    (True, None),   # not exactly an int
    (511, 509),
    (128, 126),
])
def test_window_size_follows_the_models_limit(loads_with, limit, max_length):
    emb = loads_with(limit)
    emb({"text": ["a", "b"]})
    keys = ["preamble_text", "mode", "usecase", "autofields"]
    for kwargs in emb.chunk_text.calls:
        if max_length is None:
            assert list(kwargs) == keys
        else:
            assert list(kwargs) == keys + ["max_length"] and kwargs["max_length"] == max_length


def test_window_size_is_read_for_every_item(loads_with):
    emb = loads_with(128)
    emb.model  # loaded: the limit is the model's own

    def chunker(text, **kwargs):
        emb.max_sequence = 64
        return recording(text, **kwargs)

    recording = emb.chunk_text
    emb.chunk_text = chunker
    emb({"text": ["a", "b"]})
    assert [kwargs["max_length"] for kwargs in recording.calls] == [126, 62]


def test_chunker_defaults_are_unchanged(loads_with):
    loads_with(128)({"text": ["a"]})
    assert SentenceTransformerEmbedding.chunk_text.__defaults__[2:4] == (510, 32)


def test_a_limit_too_small_raises_the_chunkers_own_error(monkeypatch, real_embedder):
    model = LimitModel(11)
    model.tokenizer = real_embedder.tokenizer
    monkeypatch.setattr(dense_encoder, "SentenceTransformer", lambda *args, **kwargs: model)
    emb = SentenceTransformerEmbedding("stand-in")
    with pytest.raises(ValueError, match="^max_length should be at least 10$"):
        emb({"text": ["some words to chunk"]})


# --- the model named on every row --------------------------------------------


@pytest.fixture
def two_names(minilm, minilm_folder):
    """One real model reached under two names: its hub name and its folder."""
    return minilm, minilm_folder


def test_a_switch_labels_every_row_with_the_new_model(two_names):
    first, second = two_names
    emb = SentenceTransformerEmbedding(first)
    batch = {"text": ["a cat sat on the mat", "a dog barked"]}
    result = emb(batch, model_name=second)
    assert emb.model_name == second
    assert result["model_name"] == [second, second]
    assert batch["model_name"] == [second, second]


@pytest.mark.parametrize("given", [None, "", "first"])
def test_no_switch_keeps_the_current_name(two_names, given):
    first, _ = two_names
    emb = SentenceTransformerEmbedding(first)
    result = emb({"text": ["a cat"]}, model_name=first if given == "first" else given)
    assert emb.model_name == first and result["model_name"] == [first]


def test_a_batchs_own_model_name_column_is_kept(two_names):
    first, second = two_names
    emb = SentenceTransformerEmbedding(first)
    batch = {"text": ["a cat"], "model_name": ["mine"]}
    result = emb(batch, model_name=second)
    assert emb.model_name == second
    assert batch["model_name"] == ["mine"] and result["model_name"] == ["mine"]
