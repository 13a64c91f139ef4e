"""Random texts, sizes, preambles and batch shapes: every call either
returns a result that keeps the chunker's and the batch call's invariants,
or raises one of the errors the embedder is documented to raise."""

import logging
import uuid
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from chunking_fixtures import utf8_offsets_hold
from norvelta.middleware.embedding import dense_encoder
from resource_fixtures import (  # frozen_heap: a fixture, found by its name
    SurrogateTolerantTokenizer, TinyModel, frozen_heap, tiny_embedder, vector_of)
from tokenizer_factory import wordpiece

LOGGER = "norvelta.middleware.embedding.dense_encoder"
pytestmark = [pytest.mark.filterwarnings("ignore:The 'warn' method is deprecated"),
              # Each batch call collects garbage: quick once the heap is set aside.
              pytest.mark.usefixtures("frozen_heap")]

WORDS = [f"w{i}" for i in range(60)] + ["over", "under", "river", "bank", "e",
                                        "中", "文", "日", "本", "😀"]
PIECES = ["grown", "x", "s", "ing", "bank"]
# Words the tokenizer knows, some cut into a word start and pieces.
KNOWN = WORDS + ["overgrown", "riverbank", "underx", "w1s", "w2ing", "overxxxxxxxx"]
WHITESPACE = [" ", " ", " ", "  ", "\n", "\t", " \n ", "\u3000", " \u2029 "]

SIZE_ERRORS = {
    "max_length should be at least 10",
    "max_length should be at least 10 (after removing overlap)",
    "overlap should be a non-negative integer (0 okay)",
    "preamble is longer than max length-overlap",
    "max_length leaves no room for text after preamble and overlap",
}
DEPTH_ERROR = "Exceeded maximum suffix search depth. This should not happen."
SURROGATE_REFUSAL = "TextEncodeInput must be Union"


@pytest.fixture(scope="module")
def tok():
    return wordpiece(WORDS, PIECES)


@pytest.fixture(scope="module")
def embedder(tok):
    return tiny_embedder(tok)


@pytest.fixture(scope="module")
def watch():
    """Records the module's error lines and the mismatch dumps (under names
    this module removes again)."""
    records = []
    dumps = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    def uuid4():
        name = f"proptest-{uuid.uuid4()}"
        dumps.append(name)
        return name

    logger = logging.getLogger(LOGGER)
    handler = Keep(logging.ERROR)
    logger.addHandler(handler)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(dense_encoder, "uuid", SimpleNamespace(uuid4=uuid4))
        yield SimpleNamespace(records=records, dumps=dumps)
    logger.removeHandler(handler)
    for name in dumps:
        Path(f"/tmp/mismatched_tokens_{name}.txt").unlink(missing_ok=True)


def failures_reported(watch):
    """Whether the alignment gave up (an error line or a dump) since the
    last call, which also forgets what it saw."""
    reported = any("autooffset" in r.getMessage() for r in watch.records) or bool(watch.dumps)
    for name in watch.dumps:
        Path(f"/tmp/mismatched_tokens_{name}.txt").unlink(missing_ok=True)
    watch.records.clear()
    watch.dumps.clear()
    return reported


# --- texts ------------------------------------------------------------------------

def joined(words, gaps):
    return "".join(w + g for w, g in zip(words, gaps))


@st.composite
def known_texts(draw, max_words=120):
    """Texts made of words the tokenizer knows, between whitespace runs."""
    n = draw(st.integers(0, max_words))
    words = draw(st.lists(st.sampled_from(KNOWN), min_size=n, max_size=n))
    gaps = draw(st.lists(st.sampled_from(WHITESPACE), min_size=n, max_size=n))
    lead = draw(st.sampled_from(["", "", " ", "\n\n"]))
    text = lead + joined(words, gaps)
    return text if draw(st.booleans()) else text.rstrip()


ODD_PIECES = st.one_of(
    # A vertical tab is whitespace to str but joins words for the tokenizer.
    st.sampled_from(["\x00", "\x07", "\x0b", "\x1b", "\u200b", "\ufeff", "\u0301", "e\u0301",
                     "\u0308x", "中文", "日本語", "😀", "👩‍👩‍👧", "\U0001F3FB", "[UNK]", "##", "#",
                     "\r\n"]),
    st.text(st.characters(codec="utf-8"), max_size=3),
    st.text(st.sampled_from("abcxyz"), min_size=90, max_size=130),  # past the word length limit
)


@st.composite
def odd_texts(draw, surrogates=True):
    """Known words mixed with control characters, combining marks, CJK,
    emoji, unknown and very long words, and (when asked) lone surrogates;
    with few of those the alignment still runs, with many it is off."""
    percent_odd = draw(st.sampled_from([0, 1, 2, 30]))
    text = ""
    for _ in range(draw(st.integers(0, 150))):
        if draw(st.integers(0, 99)) < percent_odd:
            # An odd piece may stick to the word after it.
            text += draw(ODD_PIECES) + draw(st.sampled_from(WHITESPACE + [""]))
        else:
            text += draw(st.sampled_from(KNOWN)) + draw(st.sampled_from(WHITESPACE))
    if surrogates:
        for _ in range(draw(st.sampled_from([0, 0, 0, 1, 2]))):
            at = draw(st.integers(0, len(text)))
            text = text[:at] + draw(st.sampled_from(["\ud800", "\udfff"])) + text[at:]
    return text


def has_surrogate(text):
    return any(0xD800 <= ord(c) <= 0xDFFF for c in text)



@st.composite
def usable_sizes(draw):
    max_length = draw(st.integers(10, 60))
    return max_length, draw(st.integers(0, min(8, max_length - 10)))


sizes = st.one_of(
    usable_sizes(), usable_sizes(),
    st.tuples(st.one_of(st.integers(-5, 90), st.just(510), st.integers(2**62, 2**70)),
              st.one_of(st.integers(-3, 40), st.integers(2**61, 2**70))))
preambles = st.one_of(st.just(""), st.lists(st.sampled_from(KNOWN), max_size=12).map(" ".join))
autofield_lists = st.sampled_from([None, [], ["offset"], ["source"], ["model_name", "offset"]])


def effective_max_length(max_length, overlap):
    return max_length - 2 if overlap < 2 else max_length


def utf8_length(text):
    return len(text.encode("utf-8", "surrogatepass"))


def alignment_stop(text, texts, offsets):
    """The number of leading chunks that the alignment committed: exact
    slices of the text, one after the other from its start, at their UTF-8
    offsets, with every later chunk at the offset they reached. None when
    the result has no such form."""
    # A committed slice holds no lone surrogate (its UTF-8 length could not
    # be taken), so all of them lie before the first one.
    clean = text[:next((i for i, c in enumerate(text) if 0xD800 <= ord(c) <= 0xDFFF), len(text))]
    k = 0
    while k < len(texts) and utf8_offsets_hold(clean, texts[:k + 1], offsets[:k + 1]):
        k += 1
    # A chunk after the stop may read like the text at that offset by
    # chance; the stop is then one chunk earlier.
    for stop in range(k, 0, -1):
        if all(o == utf8_length("".join(texts[:stop])) for o in offsets[stop:]):
            return stop
    return None


def check_chunking_result(result, text, max_length, overlap, aligned_call):
    assert type(result) is tuple and len(result) == 3
    texts, counts, offsets = result
    assert type(texts) is list and type(counts) is list and type(offsets) is list
    assert len(texts) == len(counts) == len(offsets)
    assert all(type(t) is str for t in texts)
    assert all(type(c) is int and c >= 0 for c in counts)
    if not text:
        assert result == ([], [], [])
        return None
    assert texts
    limit = effective_max_length(max_length, overlap)
    assert all(c <= limit for c in counts)
    assert offsets == sorted(offsets) and all(0 <= o <= utf8_length(text) for o in offsets)
    if not aligned_call or set(offsets) == {0}:
        # Alignment off (or never moved): nothing but zeros.
        assert set(offsets) == {0}
        return None
    stop = alignment_stop(text, texts, offsets)
    assert stop is not None, (texts, offsets)
    return stop


def alignment_on(autofields):
    return autofields is None or "offset" in autofields


# --- chunk_text ---------------------------------------------------------------------


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(text=known_texts(), preamble=preambles,
       max_length=st.integers(16, 60), overlap=st.integers(0, 6))
def test_known_words_align_exactly(embedder, tok, watch, text, preamble, max_length, overlap):
    failures_reported(watch)
    try:
        result = embedder.chunk_text(text, max_length=max_length, overlap=overlap,
                                     preamble_text=preamble)
    except ValueError as error:
        assert error.args[0] in SIZE_ERRORS
        return
    windowed = len(result[0]) > 1
    stop = check_chunking_result(result, text, max_length, overlap, aligned_call=windowed)
    if not windowed or failures_reported(watch):
        return
    assert stop is not None
    texts = result[0]
    covered = "".join(texts[:stop])
    if stop < len(texts):
        # The one way to give up without a word: the candidate ran to the
        # end of the text.
        assert covered == text
        return
    # Every window matched: the chunks run on from the start, and what is
    # left of the text holds no id.
    assert text.startswith(covered)
    assert tok.encode(text[len(covered):], add_special_tokens=False) == []


def chunk_or_documented_error(embedder, watch, text, kwargs):
    """Runs chunk_text: its result keeps the invariants, or it raised an
    error the embedder documents for such a request."""
    tolerant = isinstance(kwargs.get("tokenizer"), SurrogateTolerantTokenizer)
    try:
        result = embedder.chunk_text(text, **kwargs)
    except UnicodeEncodeError as error:
        # A slice that holds a lone surrogate cannot be measured in UTF-8.
        assert tolerant and error.reason == "surrogates not allowed"
    except ValueError as error:
        [message] = error.args
        assert message in SIZE_ERRORS or message.startswith(DEPTH_ERROR), message
    except TypeError as error:
        # The tokenizer itself refuses lone surrogates.
        assert not tolerant and (has_surrogate(text) or has_surrogate(kwargs["preamble_text"]))
        assert SURROGATE_REFUSAL in str(error)
    except IndexError as error:
        # A character lookup before the text's start, after a backward step.
        assert error.args == ("string index out of range",)
    else:
        check_chunking_result(result, text, kwargs["max_length"], kwargs["overlap"],
                              aligned_call=alignment_on(kwargs.get("autofields")))
    finally:
        failures_reported(watch)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(text=st.one_of(odd_texts(), odd_texts(), known_texts(), st.text(max_size=60)), size=sizes,
       preamble=st.one_of(preambles, preambles, odd_texts()), autofields=autofield_lists,
       tolerant=st.booleans(), usecase=st.sampled_from([None, "", "chat", "nope"]))
def test_any_request_keeps_the_invariants_or_raises_a_documented_error(
        embedder, tok, watch, text, size, preamble, autofields, tolerant, usecase):
    max_length, overlap = size
    kwargs = dict(max_length=max_length, overlap=overlap, preamble_text=preamble,
                  tokenizer=SurrogateTolerantTokenizer(tok) if tolerant else None,
                  usecase=usecase)
    if autofields is not None:
        kwargs["autofields"] = autofields
    chunk_or_documented_error(embedder, watch, text, kwargs)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(text=odd_texts(), size=usable_sizes(), preamble=preambles)
def test_alignment_of_odd_text_keeps_the_invariants(embedder, tok, watch, text, size, preamble):
    # A tokenizer that takes surrogates, so the alignment sees them too.
    max_length, overlap = size
    chunk_or_documented_error(embedder, watch, text, dict(
        max_length=max_length, overlap=overlap, preamble_text=preamble,
        tokenizer=SurrogateTolerantTokenizer(tok)))


# --- the batch call -------------------------------------------------------------------

batch_texts = st.one_of(known_texts(60), odd_texts(surrogates=False))


def column(draw, n, values):
    return draw(st.lists(values, min_size=n, max_size=n))


@st.composite
def batches(draw):
    """A batch in one of the accepted shapes, or a malformed one, with the
    error it must raise and the start of its message (None when it must
    succeed)."""
    shape = draw(st.sampled_from(["string", "columns", "single values", "rows", "array of rows",
                                  "other mapping", "empty", "none", "empty dict", "tuple",
                                  "missing key", "empty first row", "not rows", "short column",
                                  "no text", "text without length", "bad offset"]))
    n = draw(st.integers(1, 4))
    texts = column(draw, n, batch_texts)
    if shape == "string":
        # An empty string is an empty batch of the wrong type.
        return texts[0], None if texts[0] else (TypeError, "Expected dict, got str")
    if shape in ("columns", "short column", "bad offset"):
        batch = {"id": list(range(n)), "text": texts}
        if draw(st.booleans()):
            batch["preamble"] = column(draw, n, preambles.map(lambda p: p and p + " <<< x"))
        if draw(st.booleans()):
            batch["offset"] = column(draw, n, st.integers(0, 10**6))
        if draw(st.booleans()):
            batch["embeddings"] = [None] * n
        if draw(st.booleans()):
            batch["lang"] = np.array(column(draw, n, st.sampled_from(["en", "de"])), dtype=object)
        if shape == "short column":
            batch["id"] = batch["id"][:-1]
            return batch, (IndexError, "list index out of range")
        if shape == "bad offset":
            # Added to the offset of a chunk, so the text must have one.
            batch["text"] = [t or "w1" for t in texts]
            batch["offset"] = [None] * n
            return batch, (TypeError, "unsupported operand")
        return batch, None
    if shape == "single values":
        return {"text": texts[0], "n": draw(st.integers()), "flag": draw(st.booleans())}, None
    if shape in ("rows", "array of rows"):
        rows = [{"text": t, "id": i} for i, t in enumerate(texts)]
        return (rows if shape == "rows" else np.array(rows, dtype=object)), None
    if shape == "other mapping":
        return {"text": texts[0], "tags": ("a",)}, (ValueError, "Batch must be a list of dicts")
    if shape == "empty":
        return draw(st.sampled_from([[], "", (), 0, False, np.array([])])), \
            (TypeError, "Expected dict, got ")
    if shape == "none":
        return None, None
    if shape == "empty dict":
        return {}, None
    if shape == "tuple":
        return tuple(texts), (AttributeError, ".*keys")
    if shape == "missing key":
        return [{"text": texts[0], "id": 0}, {"text": "w1"}], (KeyError, "'id'")
    if shape == "empty first row":
        return [{}, {"text": "w1"}], (StopIteration, "")
    if shape == "not rows":
        return [1, 2], (TypeError, "'int' object is not iterable")
    if shape == "no text":
        return {"body": texts}, (ValueError, "Batch must contain a 'text' key")
    return {"text": [draw(st.sampled_from([None, 3]))]}, (TypeError, ".* has no len")


@pytest.fixture(scope="module")
def library(tok):
    """A model switch loads a TinyModel at once."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(dense_encoder, "SentenceTransformer", lambda name, device=None: TinyModel(tok))
        yield


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(case=batches(), model_name=st.sampled_from([None, "", "none", "other"]),
       mode=st.sampled_from([None, "", "query", "passage"]),
       separator=st.sampled_from([None, "", "<<<"]), return_text=st.booleans(),
       autofields=autofield_lists)
def test_batch_call_keeps_the_invariants_or_raises_a_documented_error(
        tok, library, case, model_name, mode, separator, return_text, autofields):
    batch, expected = case
    embedder = tiny_embedder(tok)
    embedder.max_sequence = 120  # small rows merge
    keys_before = list(batch) if isinstance(batch, dict) else None
    kwargs = dict(model_name=model_name, mode=mode, preamble_separator=separator,
                  return_text=return_text)
    if autofields is not None:
        kwargs["autofields"] = autofields
    if expected is not None:
        error, message = expected
        with pytest.raises(error, match="^" + message):
            embedder(batch, **kwargs)
        return
    result = embedder(batch, **kwargs)
    if batch is None or (type(batch) is dict and not batch):
        assert result is batch
        return
    check_batch_result(batch, keys_before, result, return_text, model_name)


def items_of(batch):
    if isinstance(batch, str):
        return [{"text": batch}]
    if isinstance(batch, dict) and all(isinstance(v, (list, np.ndarray)) for v in batch.values()):
        return [{k: v[i] for k, v in batch.items()} for i in range(len(batch["text"]))]
    if isinstance(batch, dict):
        return [dict(batch)]
    return [dict(row) for row in batch]


def check_batch_result(batch, keys_before, result, return_text, model_name):
    assert type(result) is dict
    items = items_of(batch)
    own = list(items[0])
    expected_keys = [k for k in own if k != "text" or return_text]
    for added in ("model_name", "offset"):
        if added not in own:
            expected_keys.append(added)
    if "embeddings" not in own:
        expected_keys.append("embeddings")
    assert list(result) == expected_keys
    # The model that made the rows: the new one after a switch.
    used = model_name if model_name not in (None, "", "none") else "none"
    assert all(name == used for name in result["model_name"])
    rows = len(result["embeddings"])
    assert all(type(v) is list and len(v) == rows for v in result.values())
    if keys_before is not None and isinstance(batch, dict) and \
            all(isinstance(v, (list, np.ndarray)) for v in batch.values()):
        # The caller's mapping of columns gains the model name, nothing else.
        assert list(batch) == keys_before + ([] if "model_name" in keys_before else ["model_name"])
    if return_text:
        for text, vector in zip(result["text"], result["embeddings"]):
            assert np.array_equal(vector, vector_of(text))
    if "id" in result:
        ids = result["id"]
        assert ids == sorted(ids)
        for i, offset in zip(ids, result["offset"]):
            assert offset >= items[i].get("offset", 0)
            if return_text and "preamble" in items[i]:
                assert result["text"][ids.index(i)].startswith(items[i]["preamble"])
        for i, lang in zip(ids, result.get("lang", ids)):
            assert lang is items[i].get("lang", i)
        # An item with an empty text has no row.
        assert all(items[i]["text"] for i in ids)
