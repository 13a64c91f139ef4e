"""The batch call while the caller's own objects run code in the middle of it:
whatever they change, the call never touches a freed object."""

import gc

import pytest

from norvelta.middleware.embedding.dense_encoder import SentenceTransformerEmbedding


class FakeModel:
    def encode(self, texts, **kwargs):
        return [("vec", text) for text in texts]


class ColumnThief:
    """A column key whose __hash__ or __eq__, once armed, empties the call's
    working columns and then makes new lists, which take the memory of any
    column freed by that."""

    def __init__(self, name, method):
        self.name, self.method = name, method
        self.armed = False
        self.traps = []

    def _strike(self):
        if not self.armed:
            return
        self.armed = False
        for ref in gc.get_referrers(self):
            if (isinstance(ref, dict) and "offset" in ref
                    and all(isinstance(v, list) for v in ref.values())):
                ref.clear()
        self.traps = [[] for _ in range(8)]

    def __hash__(self):
        if self.method == "hash":
            self._strike()
        return hash(self.name)

    def __eq__(self, other):
        if self.method == "eq":
            self._strike()
        return other is self


@pytest.mark.parametrize("method", ["hash", "eq"])
def test_a_key_that_empties_the_working_columns(minilm, method):
    key = ColumnThief("meta", method)
    emb = SentenceTransformerEmbedding(minilm)
    emb.model = FakeModel()

    def chunker(text, **kwargs):
        key.armed = True
        return [text], [1], [0]

    emb.chunk_text = chunker
    batch = {"text": ["a"], key: ["value"]}
    if method == "hash":
        # Struck while the row is emitted: the columns are gone by the end.
        with pytest.raises(KeyError):
            emb(batch)
    else:
        # Struck while the result is built, from the columns walked so far.
        result = emb(batch)
        assert result[key] == ["value"]
    assert key.traps == [[]] * 8
