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


# Each real embedder's fixture and its model's limit with the special ids.
EMBEDDERS = {"real_embedder": 256, "e5_embedder": 512}


@pytest.fixture(scope="module", params=list(EMBEDDERS))
def fit(request):
    """One real embedder with the documents the table chunks on it; the
    model's limit, which no row may pass."""
    embedder = request.getfixturevalue(request.param)
    raw = (EXAMPLES / "multilingual.txt").read_text("utf-8")
    known = alphabetic_known_words(raw, embedder.tokenizer)
    assert any(ord(c) > 127 for c in known)
    limit = embedder.model.get_max_seq_length()
    assert limit == EMBEDDERS[request.param]
    return embedder, limit, {
        "english": [(EXAMPLES / "sample.txt").read_text("utf-8")],
        "multilingual": [known],
        # [UNK] ids switch the alignment off: every window in decoded form.
        "multilingual-unk": [raw],
        # Short items whose text alone comes within a few ids of the window
        # size (the limit less the two special ids): one window each, in
        # decoded form, unless the preamble pushes them into two windows.
        "near-budget": [near_budget_text(limit - 2 - k) for k in (0, 3, 8, 12)],
    }


def near_budget_text(ids):
    """A text of exactly `ids` ids: one id a word."""
    words = "the cat sat on a mat and".split()
    return " ".join(words[i % len(words)] for i in range(ids))


class RecordingChunks:
    """Wraps the embedder's own chunk_text and keeps each item's chunks."""

    def __init__(self, embedder):
        self.embedder = embedder
        self.results = []

    def __call__(self, text, **kwargs):
        result = SentenceTransformerEmbedding.chunk_text(self.embedder, text, **kwargs)
        self.results.append((text, result))
        return result


PREAMBLE = "Handbook <<< Chapter one: "


@pytest.mark.parametrize("preamble", [None, PREAMBLE])
@pytest.mark.parametrize("name, autofields, forms", [
    ("english", ["offset"], {"source"}),
    ("multilingual", ["offset"], {"source"}),
    ("english", [], {"decoded"}),
    ("multilingual-unk", ["offset"], {"decoded"}),
    ("near-budget", ["offset"], {"decoded", "source"}),
])
def test_rows_fit_the_loaded_model(fit, monkeypatch, name, autofields, forms, preamble):
    embedder, limit, documents = fit
    tokenizer = embedder.tokenizer
    texts = documents[name]
    batch = {"text": texts}
    if preamble is not None:
        batch["preamble"] = [preamble] * len(texts)
    chunker = RecordingChunks(embedder)
    monkeypatch.setattr(embedder, "chunk_text", chunker)
    result = embedder(batch, autofields=autofields, return_text=True, preamble_separator="<<<")

    assert len(result["text"]) > 1
    sizes = [len(tokenizer(text)["input_ids"]) for text in result["text"]]
    # Within the limit, and the window size used to the full: some row reaches it.
    assert max(sizes) == limit

    # No chunk of these texts merges with another, so row i is chunk i.
    chunks = [(text, chunk, offset) for text, (chunk_texts, _, offsets) in chunker.results
              for chunk, offset in zip(chunk_texts, offsets)]
    assert len(chunks) == len(result["text"])
    rendered = preamble and tokenizer.decode(tokenizer.encode(preamble, add_special_tokens=False))
    seen = set()
    for row, offset, (text, chunk, chunk_offset) in zip(result["text"], result["offset"], chunks):
        assert offset == chunk_offset
        data, own = text.encode("utf-8"), chunk.encode("utf-8")
        if data[offset:offset + len(own)] == own:
            seen.add("source")
            assert row == (preamble or "") + chunk
        else:
            # The decoded model input holds the preamble already: once.
            seen.add("decoded")
            assert row == chunk
            if preamble is not None:
                assert row.startswith(rendered) and row.count(rendered) == 1
    if preamble is not None:
        assert seen == forms


def test_the_end_of_a_row_reaches_its_vector(real_embedder):
    document = (EXAMPLES / "sample.txt").read_text("utf-8")
    result = real_embedder({"text": [document]}, autofields=["offset"], return_text=True)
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
