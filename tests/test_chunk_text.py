"""chunk_text: the request, the preamble budget, the short path and the
token windows (alignment off unless a test says otherwise)."""

import logging
from pathlib import Path

import pytest

from chunking_fixtures import RecordingTokenizer, embedder_with
from norvelta.middleware.embedding.dense_encoder import SentenceTransformerEmbedding
from tokenizer_factory import wordpiece

LOGGER = "norvelta.middleware.embedding.dense_encoder"
DOCS = Path(__file__).resolve().parent.parent / "examples"

WORDS = [f"w{i}" for i in range(1300)]


@pytest.fixture(scope="module")
def words():
    """One id per word, two special ids around an encoding."""
    return wordpiece(WORDS + ["over", "under"], ["grown", "x", "y"])


def ids(tokenizer, text):
    return tokenizer.encode(text, add_special_tokens=False)


def text_of(n, start=0):
    return " ".join(WORDS[start:start + n])


# -- the request ---------------------------------------------------------

VALIDATION = [
    (9, 0, "max_length should be at least 10"),
    (5, -1, "max_length should be at least 10"),
    (10, 1, "max_length should be at least 10 (after removing overlap)"),
    (20, -1, "overlap should be a non-negative integer (0 okay)"),
    (20, 5, "preamble is longer than max length-overlap"),
]


@pytest.mark.parametrize("max_length, overlap, message", VALIDATION)
def test_size_validation(words, max_length, overlap, message):
    embedder = embedder_with(words)
    with pytest.raises(ValueError) as info:
        # A 16-id preamble: only the last row reaches the preamble check.
        embedder.chunk_text(text_of(3), max_length=max_length, overlap=overlap,
                            preamble_text=text_of(16, 500))
    assert info.value.args == (message,)


def test_preamble_may_fill_max_length_less_overlap(words):
    embedder = embedder_with(words)
    texts, counts, offsets = embedder.chunk_text(text_of(2), max_length=60, overlap=10,
                                                 preamble_text=text_of(50, 500))
    assert counts == [52] and offsets == [0]


class Text(str):
    pass


BOUNDARY = [
    ({"max_length": True}, "Argument 'max_length' has incorrect type (expected int, got bool)"),
    ({"overlap": 1.0}, "Argument 'overlap' has incorrect type (expected int, got float)"),
    ({"autofields": ("offset",)}, "Argument 'autofields' has incorrect type (expected list, got tuple)"),
    ({"preamble_text": None}, "Argument 'preamble_text' has incorrect type (expected str, got NoneType)"),
    ({"text": None}, "Argument 'text' has incorrect type (expected str, got NoneType)"),
    ({"text": Text("a")}, "Argument 'text' has incorrect type (expected str, got Text)"),
    ({"usecase": 1}, "Argument 'usecase' has incorrect type (expected str, got int)"),
    ({"tokenizer": None, "mode": b"key"}, "Argument 'mode' has incorrect type (expected str, got bytes)"),
]


@pytest.mark.parametrize("kwargs, message", BOUNDARY)
def test_boundary_types(words, kwargs, message):
    embedder = embedder_with(words)
    kwargs = {"text": "w1", **kwargs}
    with pytest.raises(TypeError) as info:
        embedder.chunk_text(**kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("args, message", [
    ((), "chunk_text() takes at least 2 positional arguments (1 given)"),
    (("a",) * 10, "chunk_text() takes at most 10 positional arguments (11 given)"),
])
def test_arity(words, args, message):
    with pytest.raises(TypeError) as info:
        embedder_with(words).chunk_text(*args)
    assert str(info.value) == message


def test_default_autofields_are_shared_and_only_read():
    fn = SentenceTransformerEmbedding.chunk_text
    shared = fn.__defaults__[7]
    assert fn.__defaults__[:7] == (None, None, 510, 32, "", None, None)
    assert fn.__defaults__ is fn.__defaults__
    embedder = embedder_with(wordpiece(WORDS))
    with_default = embedder.chunk_text(text_of(600))
    assert shared == ["offset", "model_name", "source"] and fn.__defaults__[7] is shared
    # The shared list switches the alignment on, as an explicit "offset" does.
    assert with_default == embedder.chunk_text(text_of(600), autofields=["offset"])
    assert with_default[2][1] > 0


def test_empty_text_returns_before_validation_and_still_loads(minilm):
    embedder = SentenceTransformerEmbedding(minilm)
    assert embedder._model is None
    assert embedder.chunk_text("", max_length=5, overlap=-1) == ([], [], [])
    assert embedder._model is not None


def test_default_usecase_must_be_text(words):
    embedder = embedder_with(words)
    embedder.default_usecase = 3
    with pytest.raises(TypeError) as info:
        embedder.chunk_text("w1")
    assert str(info.value) == "Expected unicode, got int"
    embedder.default_usecase = None
    assert embedder.chunk_text("w1")[1] == [1]


def test_usecase_and_mode_do_not_change_the_chunks(minilm):
    embedder = SentenceTransformerEmbedding(minilm)
    embedder.INSTRUCTIONS = {
        "qa": {"query": "q: ", "key": "k: "}, "chat": {"query": "cq: ", "key": "ck: "}}
    text = "A short text about rivers. " * 40
    expected = embedder.chunk_text(text)
    assert embedder.chunk_text(text, "chat", "query") == expected
    assert embedder.chunk_text(text, usecase="chat")[0][0].startswith("k : a short")


def test_small_context_logs_and_reduces_max_length(words, caplog):
    embedder = embedder_with(words)
    caplog.clear()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        texts, counts, offsets = embedder.chunk_text(text_of(20), max_length=10, overlap=0,
                                                     autofields=[])
    assert [r.getMessage() for r in caplog.records] == [
        "max_length - overlap - preamble leave very little context length; check configuration!"]
    # overlap 0 leaves windows of 10 - 2 ids.
    assert counts == [8, 8, 4] and offsets == [0, 0, 0]


@pytest.mark.parametrize("n, expected_counts", [(30, [30]), (31, [30, 3])])
def test_exact_fit_takes_the_short_path(words, n, expected_counts):
    embedder = embedder_with(words)
    # max_length 30, overlap 2; the second window is one id with its overlap.
    assert embedder.chunk_text(text_of(n), max_length=30, overlap=2,
                               autofields=[])[1] == expected_counts


def test_text_without_tokens_gives_the_preamble_chunk(words):
    embedder = embedder_with(words)
    assert embedder.chunk_text("   \n ", preamble_text="w5 w6") == (["w5 w6"], [2], [0])


SHORT_PATH = [
    # text, chunk text: a text starting with the start token loses it, one
    # that neither starts nor ends with a special id keeps all its ids.
    ("w1 w2", "w1 w2"),
    ("[CLS] w1 w2", "w1 w2"),
    ("w1 w2 [SEP]", "w1 w2"),
    ("w1 [CLS] w2", "w1 [CLS] w2"),
]


@pytest.mark.parametrize("text, expected", SHORT_PATH)
def test_short_path_special_ends(words, text, expected):
    assert embedder_with(words).chunk_text(text)[0] == [expected]


def test_excess_special_tokens_warn_once_and_keep_one_chunk(words, caplog):
    embedder = embedder_with(words)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = embedder.chunk_text("w1 zzz qqq vvv")
    assert result == (["w1 [UNK] [UNK] [UNK]"], [4], [0])
    assert [r.getMessage() for r in caplog.records] == [
        "Tokenizer has excessive (probably [UNK]) special tokens on input string; "
        "disabling autooffset"]


@pytest.mark.parametrize("specials, room", [(0, 28), (2, 28), (3, 27)])
def test_preamble_budget_counts_extra_special_tokens(specials, room):
    tokenizer = wordpiece(WORDS, specials=specials)
    embedder = embedder_with(tokenizer)
    # A 2-id preamble; a third special id takes one more id of room.
    texts, counts, _ = embedder.chunk_text(text_of(60), max_length=30, overlap=0,
                                           preamble_text="w900 w901", autofields=[])
    window = room - 2  # max_length 30 less 2 for overlap 0, less the preamble
    assert counts[0] == 2 + window
    assert texts[0].startswith("w900 w901 w0 ")


def test_instruction_comes_before_the_preamble(minilm):
    embedder = SentenceTransformerEmbedding(minilm)
    embedder.INSTRUCTIONS = {"qa": {"key": "Represent this document for retrieval: "}}
    texts, counts, offsets = embedder.chunk_text("Rivers flow.", preamble_text="Title: ")
    assert texts == ["represent this document for retrieval : title : rivers flow."]
    assert offsets == [0]


# -- the token windows --------------------------------------------------

def recorded_windows(tokenizer, embedder, text, **kwargs):
    recorder = RecordingTokenizer(tokenizer)
    result = embedder.chunk_text(text, tokenizer=recorder, autofields=[], **kwargs)
    return result, recorder.model_inputs


def test_worked_example_window_sizes(words):
    embedder = embedder_with(words)
    preamble = text_of(10, 1200)
    (texts, counts, offsets), inputs = recorded_windows(words, embedder, text_of(1200),
                                                       preamble_text=preamble)
    assert counts == [510, 510, 274] and offsets == [0, 0, 0]
    row = list(range(len(WORDS)))  # the word ids are consecutive
    first = ids(words, "w0")[0]
    row = [first + i for i in range(1200)]
    p = ids(words, preamble)
    assert inputs == [p + row[0:500], p + row[468:968], p + row[936:1200]]
    assert texts[0] == preamble + " " + text_of(500)


def test_overlap_trimmed_to_its_first_word_start(words):
    # Window 2's overlap would begin at id 468: make ids 468-470 the pieces
    # of one word, so the overlap starts at 471.
    parts = WORDS[:467] + ["overxyy"] + WORDS[471:1200]
    text = " ".join(parts)
    row = ids(words, text)
    assert len(row) == 1200 and words.decode([row[468]]).startswith("##")
    embedder = embedder_with(words)
    (texts, counts, _), inputs = recorded_windows(words, embedder, text,
                                                  preamble_text=text_of(10, 1200))
    assert counts[1] == 507
    assert inputs[1][10:13] == row[471:474]


def test_overlap_of_only_pieces_stays_whole():
    tokenizer = wordpiece(["w"], ["x"])
    embedder = embedder_with(tokenizer)
    text = "w" + "x" * 50 + " w" + "x" * 30
    (texts, counts, _), inputs = recorded_windows(tokenizer, embedder, text,
                                                  max_length=30, overlap=5)
    row = ids(tokenizer, text)
    assert inputs[1][:5] == row[25:30]


def test_chunk_count_for_whole_windows(words):
    embedder = embedder_with(words)
    # initial 30, later 30 - 8 = 22: 30 + 3 * 22 ids make exactly 4 chunks.
    (texts, counts, _), _ = recorded_windows(words, embedder, text_of(96),
                                             max_length=30, overlap=8)
    assert counts == [30, 30, 30, 30]


def test_overlap_zero_has_no_overlap_ids(words):
    embedder = embedder_with(words)
    (_, counts, _), inputs = recorded_windows(words, embedder, text_of(50),
                                              max_length=22, overlap=0)
    flat = [i for chunk in inputs for i in chunk]
    assert flat == ids(words, text_of(50)) and counts == [20, 20, 10]


@pytest.mark.parametrize("prefix_len, fails", [(61, True), (59, False)])
def test_carry_search_depth(prefix_len, fails):
    # One word: a word start and 80 continuation pieces; the first window
    # ends inside it.
    tokenizer = wordpiece(["w", "v"], ["x"])
    embedder = embedder_with(tokenizer)
    text = "w" + "x" * 80 + " v"
    max_length = prefix_len + 2  # overlap 0 takes 2
    if fails:
        with pytest.raises(ValueError) as info:
            embedder.chunk_text(text, max_length=max_length, overlap=0, autofields=[])
        row = ids(tokenizer, text)
        tail = tokenizer.decode(row[1:61])
        assert info.value.args == (
            "Exceeded maximum suffix search depth. This should not happen. "
            f"##x 1 60 {tail}",)
    else:
        texts, counts, offsets = embedder.chunk_text(text, max_length=max_length, overlap=0)
        assert counts == [59, 23]
        assert "".join(texts) == text and offsets == [0, len(texts[0])]


def test_start_token_opens_every_chunk(words):
    embedder = embedder_with(words)
    (_, counts, _), inputs = recorded_windows(words, embedder, "[CLS] " + text_of(50),
                                              max_length=22, overlap=0)
    cls = words.cls_token_id
    assert all(chunk[0] == cls for chunk in inputs)
    assert [i for chunk in inputs for i in chunk[1:]] == ids(words, text_of(50))


def test_end_token_closes_every_chunk_once(words):
    embedder = embedder_with(words)
    (_, counts, _), inputs = recorded_windows(words, embedder, text_of(41) + " [SEP]",
                                              max_length=22, overlap=0)
    sep = words.sep_token_id
    assert all(chunk[-1] == sep for chunk in inputs)
    assert [chunk.count(sep) for chunk in inputs] == [1, 1, 1]
    assert [i for chunk in inputs for i in chunk[:-1]] == ids(words, text_of(41))


def test_window_without_room_is_refused(words):
    embedder = embedder_with(words)
    with pytest.raises(ValueError) as info:
        # preamble 20 == max_length - overlap: later windows would hold no id.
        embedder.chunk_text(text_of(40), max_length=30, overlap=10,
                            preamble_text=text_of(20, 800))
    assert info.value.args == ("max_length leaves no room for text after preamble and overlap",)


def real_documents():
    return sorted(DOCS.glob("*.txt"))


@pytest.mark.parametrize("max_length, overlap, preamble", [
    (510, 32, ""), (128, 16, "Chapter one: rivers"), (64, 0, ""), (100, 1, "x"),
])
def test_real_tokenizer_windows_cover_the_text(real_embedder, max_length, overlap, preamble):
    documents = real_documents()
    assert documents, "sample documents are missing"
    tokenizer = real_embedder.model.tokenizer
    for path in documents:
        text = path.read_text(encoding="utf-8")
        recorder = RecordingTokenizer(tokenizer)
        texts, counts, offsets = real_embedder.chunk_text(
            text, max_length=max_length, overlap=overlap, preamble_text=preamble,
            tokenizer=recorder, autofields=[])
        row = ids(tokenizer, text)
        plen = len(ids(tokenizer, real_embedder.instructions() + preamble))
        limit = max_length - 2 if overlap < 2 else max_length
        inputs = recorder.model_inputs
        if counts[-1] == 1 and len(inputs) == len(counts) - 1:
            # The recorder keeps no decode of a single id (those are word
            # tests), so a last window of one id alone is not in it.
            inputs = inputs + [row[-1:]]
        assert len(inputs) == len(counts) == len(texts) == len(offsets)
        assert all(c <= limit for c in counts)
        covered = []
        for chunk in inputs:
            body = chunk[plen:]
            if covered:
                # The overlap is a tail of what came before, starting at a
                # word unless it is made of continuation pieces alone.
                k = max(k for k in range(min(overlap, len(body)) + 1)
                        if (k == 0 or body[:k] == covered[-k:])
                        and covered + body[k:] == row[:len(covered) + len(body) - k])
                assert k > 0 or overlap == 0
                pieces = [tokenizer.decode([i]).startswith("##") for i in body[:k]]
                if k and pieces[0]:
                    assert k == overlap and all(pieces)
                body = body[k:]
            covered += body
        assert covered == row
