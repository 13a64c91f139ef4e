"""The batch call while the caller's own objects run code in the middle of it:
whatever they change, the call never touches a freed object."""

import gc

import pytest

from norvelta.middleware.embedding.dense_encoder import SentenceTransformerEmbedding


class FakeModel:
    def encode(self, texts, **kwargs):
        return [("vec", text) for text in texts]


# What a strike changes. Each returns the number of items of what it may
# have freed, or None when `ref` is not its target.

def empty_working_columns(ref):
    if isinstance(ref, dict) and "offset" in ref and all(isinstance(v, list) for v in ref.values()):
        ref.clear()
        return 1
    return None


def clear_working_keys(ref):
    if isinstance(ref, list) and "offset" in ref:
        size = len(ref)
        ref.clear()
        return size
    return None


def regrow_working_keys(ref):
    # Moves the items to new memory, then drops what was added: the list
    # holds the same keys as before.
    if isinstance(ref, list) and "offset" in ref:
        size = len(ref)
        ref.extend([None] * (1 << 20))
        del ref[size:]
        return size
    return None


class ColumnThief:
    """A column key whose __hash__ or __eq__, once armed, finds an object of
    the call through gc.get_referrers and changes it (`strike`), then makes
    new lists of the size that it freed, which take that memory."""

    def __init__(self, name, method, strike):
        self.name, self.method, self.strike = name, method, strike
        self.armed = False
        self.traps = []

    def _strike(self):
        if not self.armed:
            return
        for ref in gc.get_referrers(self):
            size = self.strike(ref)
            if size is not None:
                self.armed = False
                self.traps = [[None] * size for _ in range(8)]
                return

    def __hash__(self):
        if self.method == "hash":
            self._strike()
        return hash(self.name)

    def __eq__(self, other):
        if self.method == "eq":
            self._strike()
        return other is self


# Enough columns that the list of working keys lies outside the small-object
# allocator: the next list of its size takes its memory at once when freed.
COLUMNS = {f"c{i}": [i] for i in range(80)}

TRAPS = [
    # Struck while the row is emitted: the columns are gone by the end.
    pytest.param("hash", empty_working_columns, KeyError, id="columns emptied by __hash__"),
    # Struck while the result is built, from the columns walked so far.
    pytest.param("eq", empty_working_columns, None, id="columns emptied by __eq__"),
    # Struck while the working columns are deleted: the result is whole.
    pytest.param("hash", clear_working_keys, None, id="working keys cleared"),
    pytest.param("hash", regrow_working_keys, None, id="working keys moved"),
]


@pytest.mark.parametrize("method, strike, error", TRAPS)
def test_a_key_that_changes_the_call_s_objects(minilm, method, strike, error):
    key = ColumnThief("meta", method, strike)
    emb = SentenceTransformerEmbedding(minilm)
    emb.model = FakeModel()

    def chunker(text, **kwargs):
        key.armed = True
        return [text], [1], [0]

    emb.chunk_text = chunker
    batch = {"text": ["a"], key: ["value"], **COLUMNS}
    if error is not None:
        with pytest.raises(error):
            emb(batch)
    else:
        result = emb(batch)
        assert result == {key: ["value"], **COLUMNS, "model_name": [minilm], "offset": [0],
                          "embeddings": [("vec", "a")]}
    assert not key.armed
    assert all(trap == [None] * len(trap) for trap in key.traps)
