"""chunk_text's offset alignment and its verified prefix: small worked
cases, real documents with the real all-MiniLM-L6-v2 tokenizer, the ways
a window can fail to align, and the switch that keeps the alignment off.

Small tokenizers come from tokenizer_factory; where a fault has to be shown
exactly, a thin wrapper in this file changes one thing about a real
tokenizer (the chunker only needs encode, decode and all_special_ids)."""

import logging
import os
import stat
import uuid
from pathlib import Path

import pytest
import torch

import norvelta.middleware.embedding.dense_encoder as dense_encoder
from chunking_fixtures import RecordingTokenizer, embedder_with, utf8_offsets_hold
from tokenizer_factory import wordpiece, words_tokenizer

LOGGER = "norvelta.middleware.embedding.dense_encoder"
DOCS = Path(__file__).resolve().parent.parent / "examples"
# Logged by every call whose windows are small; not part of the alignment.
SMALL_CONTEXT = "max_length - overlap - preamble leave very little context length; check configuration!"

WORKED = "The cat sat. Dogs run fast. Birds fly high."
# Four ids: with max_length 10 and overlap 0 (reduced to 8) every window
# holds 10 - 2 - 4 = 4 of the text's own ids (max_length itself cannot go
# below 10).
PREAMBLE = "one two three four"
FOUR = {"max_length": 10, "overlap": 0, "preamble_text": PREAMBLE}


def words_for(text):
    """Each word of `text` and of the preamble, and each full stop, one id."""
    return words_tokenizer(text + " " + PREAMBLE)


def ids(tokenizer, text):
    return tokenizer.encode(text, add_special_tokens=False)


def utf8_len(text):
    return len(text.encode("utf-8"))


# -- tokenizer wrappers --------------------------------------------------

class Wrapper:
    """Passes everything on to a real tokenizer."""

    def __init__(self, tokenizer):
        self._tokenizer = tokenizer

    def __getattr__(self, name):
        return getattr(self._tokenizer, name)


class EncodeLog(Wrapper):
    """Records every text encoded without special tokens, in order."""

    def __init__(self, tokenizer):
        super().__init__(tokenizer)
        self.texts = []

    def encode(self, text, *args, **kwargs):
        if kwargs.get("add_special_tokens", True) is False:
            self.texts.append(text)
        return self._tokenizer.encode(text, *args, **kwargs)


class SliceFault(Wrapper):
    """Encodes faithfully up to the encoding of the whole text, which fixes
    the windows; every later encoding (the alignment's candidates) goes
    through `fault`, so the encoding of a slice is not the slice of the
    encoding."""

    def __init__(self, tokenizer, text, fault):
        super().__init__(tokenizer)
        self._text = text
        self._fault = fault
        self._windows_fixed = False

    def encode(self, text, *args, **kwargs):
        encoded = self._tokenizer.encode(text, *args, **kwargs)
        if not self._windows_fixed:
            self._windows_fixed = text == self._text
            return encoded
        return torch.tensor([self._fault(encoded[0].tolist())], dtype=torch.int64)


class SurrogatesDropped(Wrapper):
    """Drops lone surrogates before encoding, as a normalizer may: the
    tokenizers library refuses a str that holds one."""

    def encode(self, text, *args, **kwargs):
        kept = "".join(c for c in text if not 0xD800 <= ord(c) <= 0xDFFF)
        return self._tokenizer.encode(kept, *args, **kwargs)


class UnkNotSpecial(Wrapper):
    """The real tokenizer with [UNK] left out of all_special_ids, so that a
    text full of [UNK] (most CJK characters and every emoji for this
    vocabulary) is not refused as 'excessive special tokens' and its
    alignment stays on. Encoding and decoding are unchanged."""

    @property
    def all_special_ids(self):
        unk = self._tokenizer.unk_token_id
        return [i for i in self._tokenizer.all_special_ids if i != unk]


# -- fixtures --------------------------------------------------------------

class UuidStub:
    """Stands for the module's `uuid`: the dump's name is known in advance."""

    def __init__(self):
        self.value = uuid.uuid4()
        self.calls = 0

    def uuid4(self):
        self.calls += 1
        return self.value

    @property
    def path(self):
        return f"/tmp/mismatched_tokens_{self.value}.txt"


@pytest.fixture
def dump(monkeypatch):
    stub = UuidStub()
    monkeypatch.setattr(dense_encoder, "uuid", stub)
    yield stub
    if os.path.lexists(stub.path):
        os.remove(stub.path)


class Log:
    """The embedder's log lines, at every level, without the small-context
    line: (level name, message) pairs. start() clears them and opens the
    logger to debug lines; call it after constructing an embedder, since
    construction sets the shared logger's level."""

    def __init__(self, caplog):
        self._caplog = caplog

    def start(self):
        self._caplog.clear()
        logging.getLogger(LOGGER).setLevel(logging.DEBUG)

    def __call__(self):
        return [(r.levelname, r.getMessage()) for r in self._caplog.records
                if r.name == LOGGER and r.getMessage() != SMALL_CONTEXT]


@pytest.fixture
def log(caplog):
    logger = logging.getLogger(LOGGER)
    level = logger.level
    yield Log(caplog)
    logger.setLevel(level)


def debug_line(token_count, char_count, cpt):
    return ("DEBUG", f"with {token_count} tokens, {char_count} characters, {cpt} characters per token")


PASS_LIMIT = "!!!!!!!!! Exceeded max_autooffset_passes; disabling autooffset calculations - offsets "
FINAL_TOKEN = "!!!! on_final_token exceeded 20 - unable to align tokens - disabling autooffset"
NO_TOKENS = "!!!!!!!!! No tokens in first alignment candidate; disabling autooffset calculations - offsets "


# -- three sentences, one window each ---------------------------------------

WORKED_RESULT = (["The cat sat. ", "Dogs run fast. ", "Birds fly high."], [8, 8, 8], [0, 13, 28])


def test_worked_example_with_debug_mode(monkeypatch, caplog, dump):
    logger = logging.getLogger(LOGGER)
    level = logger.level
    try:
        # The switch is read when the embedder is constructed.
        monkeypatch.setenv("NORVELTA_DEBUG_MODE", "1")
        embedder = embedder_with(words_for(WORKED))
        caplog.clear()
        result = embedder.chunk_text(WORKED, **FOUR)
    finally:
        logger.setLevel(level)
    assert result == WORKED_RESULT
    debug = [r.getMessage() for r in caplog.records
             if r.name == LOGGER and r.levelno == logging.DEBUG]
    assert debug == ["with 12 tokens, 43 characters, 3.5833333333333335 characters per token"]
    assert not [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR
                and r.getMessage() != SMALL_CONTEXT]
    # The third window lacked only the final full stop: one step, a match,
    # and no dump.
    assert dump.calls == 0 and not os.path.exists(dump.path)


def test_worked_example_passes(log, dump):
    tokenizer = EncodeLog(words_for(WORKED))
    embedder = embedder_with(tokenizer)
    log.start()
    assert embedder.chunk_text(WORKED, **FOUR) == WORKED_RESULT
    assert log() == [debug_line(12, 43, 3.5833333333333335)]
    assert dump.calls == 0
    after_windows = tokenizer.texts[tokenizer.texts.index(WORKED) + 1:]
    assert after_windows == [
        # window 1: the estimate (14 characters) and its one backward step
        "The cat sat. D", "The cat sat. D", "The cat sat.",
        # window 2: the estimate matches at once
        "Dogs run fast.", "Dogs run fast.",
        # window 3: one character short of the text's end
        "Birds fly high", "Birds fly high", "Birds fly high.",
    ]


def test_blanks_at_the_end_go_into_the_last_chunk(log):
    text = "The cat sat. Dogs run fast. Birds fly abc  "
    embedder = embedder_with(words_for(text))
    log.start()
    texts, _, offsets = embedder.chunk_text(text, **FOUR)
    assert texts == ["The cat sat. ", "Dogs run fast. ", "Birds fly abc  "]
    assert offsets == [0, 13, 28]


# -- the verified prefix ----------------------------------------------------

LETTERS = "abcdefghijklmnopqrstuvwxyz"


def test_verified_prefix_over_grown(log):
    # «overgrown» is over ##grown and «overgr» is over ##gr; 120 one-letter
    # words after it bring the text to 268 characters for 126 ids, so the
    # 12-id first window's estimate ends right after «overgr».
    tail = [LETTERS[i % 26] for i in range(120)]
    text = "the river bank was overgrown " + " ".join(tail)
    tokenizer = EncodeLog(wordpiece(["the", "river", "bank", "was", "over", *LETTERS], ["grown", "gr"]))
    embedder = embedder_with(tokenizer)
    log.start()
    # max_length 14 with overlap 0 and no preamble: windows of 12 ids.
    texts, counts, offsets = embedder.chunk_text(text, max_length=14, overlap=0)
    assert texts[0] == "the river bank was overgrown a b c d e f "
    assert utf8_offsets_hold(text, texts, offsets) and "".join(texts) == text
    first_window = tokenizer.texts[tokenizer.texts.index(text) + 1:][:5]
    assert first_window == [
        "the river bank was overgr",     # estimate: 6 ids, 6 short
        "the river bank was overgr",     # pass 1: case A
        "the river bank was overgrown",  # forward search to the blank: verified
        # Later passes re-encode only the text beyond the prefix, with its
        # last word (over ##grown, found by the walk back) in front.
        "overgrown",                     # pass 2: still 6 short, step of 12
        "overgrown a b c d e f",         # pass 3: the window's 12 ids
    ]


# -- real documents ---------------------------------------------------------

SETTINGS = [(510, 32, ""), (128, 16, "Chapter one: rivers"), (64, 0, ""), (100, 1, "x"), (40, 5, "")]


def multilingual():
    return (DOCS / "multilingual.txt").read_text(encoding="utf-8")


def european_part():
    """The reader up to its CJK passages: English, French, German, Spanish,
    Portuguese, Polish, Greek, Russian and (decomposed) Vietnamese prose,
    none of it an [UNK] for the real tokenizer."""
    text = multilingual()
    return text[:text.index("简体中文")]


def without_korean():
    """The whole reader less its Korean passage (see the Hangul test)."""
    text = multilingual()
    return text[:text.index("한국어")] + text[text.index("Postcards"):]


def documents():
    return {
        "sample": (DOCS / "sample.txt").read_text(encoding="utf-8"),
        "multilingual-european": european_part(),
    }


def assert_aligned(text, texts, offsets):
    assert len(texts) > 1
    assert utf8_offsets_hold(text, texts, offsets)
    assert "".join(texts) == text
    # Offsets count UTF-8 bytes, not characters.
    position = 0
    for chunk, offset in zip(texts, offsets):
        assert offset == utf8_len(text[:position])
        assert text[position:position + len(chunk)] == chunk
        position += len(chunk)


def test_multilingual_document_holds_what_the_tests_rely_on():
    text = multilingual()
    data = text.encode("utf-8")
    assert 20_000 <= len(data) <= 40_000
    assert sum(ord(c) > 127 for c in text) > 3000
    for needle in ["\u00a0", "\u202f", "\u200d", "\U0001F3FD", "\u0301", "\u3000"]:
        assert needle in text
    assert "\ufffd" not in text


@pytest.mark.parametrize("max_length, overlap, preamble", SETTINGS)
@pytest.mark.parametrize("name", ["sample", "multilingual-european"])
def test_real_documents_align(real_embedder, log, name, max_length, overlap, preamble):
    text = documents()[name]
    tokenizer = real_embedder.model.tokenizer
    log.start()
    texts, counts, offsets = real_embedder.chunk_text(
        text, max_length=max_length, overlap=overlap, preamble_text=preamble)
    assert_aligned(text, texts, offsets)
    row = ids(tokenizer, text)
    assert log() == [debug_line(len(row), len(text), len(text) / len(row))]
    if name != "sample":
        # Offsets in bytes run ahead of the characters before them.
        assert offsets[-1] > len("".join(texts[:-1]))


@pytest.mark.parametrize("max_length, overlap, preamble", SETTINGS)
def test_multilingual_with_unk_words_aligns(real_embedder, log, max_length, overlap, preamble):
    # Chinese, Japanese and the emoji postcards, with their [UNK] words.
    # In these settings no window ends on an [UNK] of several code points
    # (see test_window_after_a_split_emoji_cannot_align).
    text = without_korean()
    tokenizer = UnkNotSpecial(real_embedder.model.tokenizer)
    log.start()
    texts, counts, offsets = real_embedder.chunk_text(
        text, max_length=max_length, overlap=overlap, preamble_text=preamble, tokenizer=tokenizer)
    assert_aligned(text, texts, offsets)
    assert [level for level, _ in log()] == ["DEBUG"]


@pytest.mark.parametrize("max_length, overlap", [(510, 32), (64, 0)])
@pytest.mark.parametrize("name", ["sample", "multilingual-european"])
def test_blanks_at_the_end_of_a_real_document(real_embedder, name, max_length, overlap):
    text = documents()[name].rstrip() + " abc  "
    texts, _, offsets = real_embedder.chunk_text(text, max_length=max_length, overlap=overlap)
    assert_aligned(text, texts, offsets)
    assert texts[-1].endswith(" abc  ")


def test_multilingual_document_has_too_many_unknown_words(real_embedder, log):
    # All of the reader, as the real tokenizer sees it: its CJK characters
    # and emoji are [UNK], a special id, far more often than twice.
    text = multilingual()
    tokenizer = RecordingTokenizer(real_embedder.model.tokenizer)
    log.start()
    texts, counts, offsets = real_embedder.chunk_text(text, tokenizer=tokenizer)
    assert ids(real_embedder.model.tokenizer, text).count(tokenizer.unk_token_id) > 2
    assert log() == [("WARNING", "Tokenizer has excessive (probably [UNK]) special tokens on "
                                 "input string; disabling autooffset")]
    assert offsets == [0] * len(texts) and len(texts) > 1
    base = real_embedder.model.tokenizer
    assert texts == [base.decode(chunk) for chunk in tokenizer.model_inputs]


def aligned_prefix(text, texts, offsets):
    """The number of leading chunks that are consecutive slices of `text`
    at their offsets, and the character position after them."""
    data = text.encode("utf-8")
    count, position, byte_position = 0, 0, 0
    for chunk, offset in zip(texts, offsets):
        encoded = chunk.encode("utf-8")
        if offset != byte_position or data[offset:offset + len(encoded)] != encoded:
            break
        count, position, byte_position = count + 1, position + len(chunk), byte_position + len(encoded)
    return count, position


@pytest.mark.parametrize("max_length, overlap", [(510, 32), (128, 16), (64, 0)])
def test_window_ending_inside_a_hangul_syllable_cannot_align(real_embedder, log, max_length, overlap):
    # The tokenizer's normalizer decomposes each Hangul syllable into two or
    # three jamo ids, so a window can end inside one character: no slice of
    # the text has exactly its ids, the candidate swings between one id
    # short and one too many, and the window ends at the pass limit.
    text = multilingual()
    tokenizer = UnkNotSpecial(real_embedder.model.tokenizer)
    log.start()
    texts, counts, offsets = real_embedder.chunk_text(
        text, max_length=max_length, overlap=overlap, tokenizer=tokenizer)
    lines = log()
    assert lines[0][0] == "DEBUG"
    assert len(lines) == 2 and lines[1][0] == "ERROR" and lines[1][1].startswith(PASS_LIMIT)
    begin, end = map(int, lines[1][1][len(PASS_LIMIT):].split(":"))
    korean, postcards = text.index("한국어"), text.index("Postcards")
    assert korean < end < postcards
    count, position = aligned_prefix(text, texts, offsets)
    # Every window up to the failing one is aligned; the failing one is
    # committed with the end it reached; the rest keep their decoded text
    # and the offset reached.
    assert len("".join(texts[:count - 1])) == begin
    assert texts[count - 1] == text[begin:position]
    assert begin < end <= position and not text[end:position].strip()
    assert offsets[count:] == [utf8_len(text[:position])] * (len(texts) - count)
    assert count < len(texts)
    # The windows do not depend on the alignment: the later chunks are
    # those of the same call with the alignment off.
    reference = real_embedder.chunk_text(text, max_length=max_length, overlap=overlap,
                                         tokenizer=tokenizer, autofields=[])
    assert texts[count:] == reference[0][count:] and counts == reference[1]


# -- windows that cannot be aligned ---------------------------------------

def jamo_tokenizer():
    """Hangul syllables: the normalizer's NFD splits «파» into the jamo ᄑ
    and ᅡ, two ids for one character."""
    return wordpiece(["w", "ᄑ", *PREAMBLE.split()], ["ᅡ", "ᄑ"])


PASS_LIMIT_CASES = [
    # w | ᄑ ᅡ | ᄑ || ᅡ ...: the first window ends inside the second «파».
    # The estimate «w 파 파 » has 5 ids in 6 characters (local_cpt 1.2);
    # after one step back the candidate swings between «w 파 파» (one id
    # too many, int(-1 × 1.2) = one back) and «w 파 » (one id short, one
    # forward).
    ("w 파 파 w w w w w w w w", 4, ["w 파 파 "] * 2, {"w 파 ", "w 파 파"}),
    # «w 파파» has five ids in four characters: local_cpt 0.8, the backward
    # step int(-1 × 0.8) is 0 and every pass encodes the same candidate.
    ("w 파파파파 w w w", 4, ["w 파파"] * 2, {"w 파파"}),
]


@pytest.mark.parametrize("text, end, opening, swing", PASS_LIMIT_CASES)
def test_pass_limit(log, dump, text, end, opening, swing):
    base = jamo_tokenizer()
    tokenizer = EncodeLog(base)
    embedder = embedder_with(tokenizer)
    log.start()
    texts, counts, offsets = embedder.chunk_text(text, **FOUR)
    row = ids(base, text)
    assert log() == [debug_line(len(row), len(text), len(text) / len(row)),
                     ("ERROR", f"{PASS_LIMIT}0:{end}")]
    # The prelude's estimate and fifty passes, no more.
    passes = tokenizer.texts[tokenizer.texts.index(text) + 1:]
    assert len(passes) == 51
    assert passes[:2] == opening and set(passes[2:]) == swing
    # The window is committed with the end reached; every later chunk keeps
    # its decoded text and the offset reached.
    assert texts[0] == text[:end]
    assert offsets == [0] + [utf8_len(text[:end])] * (len(texts) - 1)
    preamble = ids(base, PREAMBLE)
    windows = [row[4 * i:4 * i + 4] for i in range(1, len(texts))]
    assert texts[1:] == [base.decode(preamble + w) for w in windows]
    assert dump.calls == 0


def faulty(text, fault):
    """The three sentences' tokenizer, with the alignment's encodings
    passed through `fault` (a function of the token texts)."""
    base = words_for(text)

    def apply(row):
        return base.convert_tokens_to_ids(fault(base.convert_ids_to_tokens(row)))

    return base, SliceFault(base, text, apply)


def test_final_token_limit(log, dump):
    # Every candidate reads a comma where the text's encoding has a full
    # stop. «The cat sat.» has as many ids as window 1 but not the same ones:
    # the final-token phase begins, the blank after it keeps the delta at 0
    # once more, and twenty one-character steps later the count passes 20.
    base, tokenizer = faulty(WORKED, lambda tokens: ["," if t == "." else t for t in tokens])
    embedder = embedder_with(tokenizer)
    log.start()
    texts, counts, offsets = embedder.chunk_text(WORKED, **FOUR)
    assert log() == [debug_line(12, 43, 3.5833333333333335), ("ERROR", FINAL_TOKEN)]
    # End 33 reached, the blank after «Birds» taken by the commit.
    assert texts == ["The cat sat. Dogs run fast. Birds ",
                     "one two three four dogs run fast.", "one two three four birds fly high."]
    assert offsets == [0, 34, 34]
    assert dump.calls == 0


def test_not_short_at_the_end(log, dump):
    # Window 2's «!» reads «?» in every candidate: the final-token phase runs
    # into the text's end after fewer than twenty steps. No log, no file.
    text = "The cat sat. Dogs run fast! Birds fly."
    base, tokenizer = faulty(text, lambda tokens: ["?" if t == "!" else t for t in tokens])
    embedder = embedder_with(tokenizer)
    log.start()
    texts, counts, offsets = embedder.chunk_text(text, **FOUR)
    assert log() == [debug_line(11, 38, 3.4545454545454546)]
    assert texts == ["The cat sat. ", "Dogs run fast! Birds fly.", "one two three four birds fly."]
    assert offsets == [0, 13, 38]
    assert dump.calls == 0 and not os.path.exists(dump.path)


def until(token):
    """A fault: the candidates' ids stop before the first `token`."""
    def cut(tokens):
        return tokens[:tokens.index(token)] if token in tokens else tokens
    return cut


def tensor_text(row):
    return str(torch.tensor(row, dtype=torch.int64))


DUMP_CASES = [
    # The window's last id (!) is never in a candidate: one id short from
    # the first pass, one character at a time up to the text's end.
    ("The cat sat! Dogs run fast. Birds fly high.", "!", 0, ""),
    # The estimate «Elephants wandered» is two ids short: the forward
    # search verifies it as a prefix, the later candidates stop before
    # «northward» and are one short up to the text's end.
    ("Elephants wandered slowly northward. Dogs run. Cats sit. Bees hum.", "northward", 2,
     "Elephants wandered"),
]


@pytest.mark.parametrize("text, missing, known, known_text", DUMP_CASES)
def test_short_at_the_end_writes_the_dump(log, dump, text, missing, known, known_text):
    base, tokenizer = faulty(text, until(missing))
    embedder = embedder_with(tokenizer)
    log.start()
    texts, counts, offsets = embedder.chunk_text(text, **FOUR)
    row = ids(base, text)
    # Nothing is logged about the dump.
    assert log() == [debug_line(len(row), len(text), len(text) / len(row))]
    assert dump.calls == 1
    mode = os.stat(dump.path, follow_symlinks=False).st_mode
    assert stat.S_ISREG(mode) and stat.S_IMODE(mode) == 0o600
    with open(dump.path, encoding="utf-8") as file:
        content = file.read()
    os.remove(dump.path)
    window = row[:4]
    parts = [
        "AUTO_CHUNK\n", tensor_text(window) + "\n\n",
        "CONTEXT_TOKENS\n", tensor_text(window[:3]) + "\n\n",
        "KNOWN_TOKENS\n", (tensor_text(window[:known]) if known else "[]") + "\n\n",
        "KNOWN_TEXT\n", known_text + "\n\n",
        "CONTEXT_TEXT\n", text + "\n\n",
        "LEN_TEXT\n", f"{len(text)}\n",
    ]
    assert content == "".join(parts)
    # The window took the whole text; the later chunks keep their decoded
    # text and the offset reached.
    assert texts[0] == text and offsets == [0] + [utf8_len(text)] * (len(texts) - 1)
    preamble = ids(base, PREAMBLE)
    assert texts[1:] == [base.decode(preamble + row[4 * i:4 * i + 4]) for i in range(1, len(texts))]


def test_window_after_a_split_emoji_cannot_align(log, dump):
    # A limitation of the alignment: «👋🏽» (a hand and a skin-tone
    # modifier) is one [UNK], and so is «👋» alone, so window 2 matches
    # before the modifier. Window 3 then begins with «🏽», one more [UNK]
    # than its ids, which no later end can remove.
    text = ("The cat sat. Dogs run fast 👋🏽 Birds fly high. The cat sat. Dogs run fast. "
            "Birds fly high. The cat sat. Dogs run fast.")
    tokenizer = words_for(text)
    assert ids(tokenizer, "👋🏽") == ids(tokenizer, "👋") == [tokenizer.unk_token_id]
    embedder = embedder_with(tokenizer)
    log.start()
    texts, counts, offsets = embedder.chunk_text(text, **FOUR)
    assert log() == [debug_line(32, 117, 3.65625), ("ERROR", FINAL_TOKEN)]
    assert texts[:3] == ["The cat sat. ", "Dogs run fast 👋", "🏽 Birds fly high. The cat sat. Dogs "]
    assert offsets == [0, 13, 31] + [70] * 5


def test_last_window_matching_inside_an_unknown_word(log):
    # The same limitation at the text's end: «qqq» is one [UNK] and so is
    # «q», so the last window matches after «q» and «qq» is in no chunk.
    text = WORKED + " Owls hoot zzz qqq"
    embedder = embedder_with(words_tokenizer(WORKED + " owls hoot " + PREAMBLE))
    log.start()
    texts, counts, offsets = embedder.chunk_text(text, **FOUR)
    assert [level for level, _ in log()] == ["DEBUG"]
    assert texts[-1] == "Owls hoot zzz q" and offsets[-1] == 44
    assert "".join(texts) == text[:-2]


# -- alignment off --------------------------------------------------------

OFF_CASES = [
    ("no autofields", WORKED, []),
    ("no offset field", WORKED, ["model_name", "source"]),
    ("excess specials", WORKED + " Owls hoot zzz qqq vvv", ["offset"]),
]


@pytest.mark.parametrize("case, text, autofields", OFF_CASES, ids=[c[0] for c in OFF_CASES])
def test_alignment_off(log, dump, case, text, autofields):
    base = words_tokenizer(WORKED + " owls hoot " + PREAMBLE)
    tokenizer = RecordingTokenizer(base)
    embedder = embedder_with(tokenizer)
    log.start()
    texts, counts, offsets = embedder.chunk_text(text, autofields=autofields, **FOUR)
    lines = log()
    if case == "excess specials":
        assert lines == [("WARNING", "Tokenizer has excessive (probably [UNK]) special tokens on "
                                     "input string; disabling autooffset")]
    else:
        assert lines == []
    assert offsets == [0] * len(texts)
    assert texts == [base.decode(chunk) for chunk in tokenizer.model_inputs]
    assert texts[0] == "one two three four the cat sat."
    assert dump.calls == 0


def test_two_unknown_words_keep_the_alignment_on(log):
    # Only more [UNK] than the probe's two special ids switch it off.
    text = WORKED + " Owls zzz qqq hoot"
    embedder = embedder_with(words_tokenizer(WORKED + " owls hoot " + PREAMBLE))
    log.start()
    texts, counts, offsets = embedder.chunk_text(text, **FOUR)
    assert [level for level, _ in log()] == ["DEBUG"]
    assert_aligned(text, texts, offsets)


# -- a lone surrogate ------------------------------------------------------

def test_lone_surrogate_in_an_aligned_chunk():
    text = "The cat sat. Dogs ru\udc80n fast. Birds fly high."
    embedder = embedder_with(SurrogatesDropped(words_for(WORKED)))
    with pytest.raises(UnicodeEncodeError) as info:
        embedder.chunk_text(text, **FOUR)
    # The interpreter's own error for window 2's matched slice.
    matched = text[13:text.index("Birds")]
    assert matched == "Dogs ru\udc80n fast. "
    with pytest.raises(UnicodeEncodeError) as own:
        matched.encode("utf-8")
    assert info.value.args == own.value.args == ("utf-8", matched, 7, 8, "surrogates not allowed")


# -- a first candidate without ids ----------------------------------------

def test_first_candidate_of_dropped_characters(log, dump):
    # The normalizer drops zero-width spaces. Window 1 takes the first 21
    # of them with its estimate; window 2's estimate (34 characters) holds
    # only zero-width spaces and encodes to no ids: local_cpt has no value.
    text = "The cat sat. " + "\u200b" * 60 + "Dogs run fast. Birds fly high."
    embedder = embedder_with(words_for(WORKED))
    log.start()
    texts, counts, offsets = embedder.chunk_text(text, **FOUR)
    assert log() == [debug_line(12, 103, 8.583333333333334), ("ERROR", f"{NO_TOKENS}34:68")]
    # The window is committed with the end of its estimate, and the
    # alignment is off for the rest of the call.
    assert texts == [text[:34], text[34:68], "one two three four birds fly high."]
    assert offsets == [0, utf8_len(text[:34]), utf8_len(text[:68])] == [0, 76, 178]
    assert dump.calls == 0


def test_first_candidate_of_blanks(log, dump):
    # Sixty blanks open the text; window 1's estimate holds only blanks.
    text = " " * 60 + WORKED
    embedder = embedder_with(words_for(WORKED))
    log.start()
    texts, counts, offsets = embedder.chunk_text(text, **FOUR)
    assert log() == [debug_line(12, 103, 8.583333333333334), ("ERROR", f"{NO_TOKENS}0:34")]
    # The commit takes the rest of the blanks: the first chunk is all of
    # them, and the text's words are in no aligned chunk.
    assert texts == [" " * 60, "one two three four dogs run fast.", "one two three four birds fly high."]
    assert offsets == [0, 60, 60]
