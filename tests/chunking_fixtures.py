"""Helpers shared by the chunker tests."""

from norvelta.middleware.embedding.dense_encoder import SentenceTransformerEmbedding


class LoadedModel:
    """Stands for a loaded model: the chunker reads only its tokenizer."""

    def __init__(self, tokenizer):
        self.tokenizer = tokenizer


def embedder_with(tokenizer, model_name="none"):
    """An embedder whose model is already 'loaded' with `tokenizer`; the
    name "none" selects the table without instructions."""
    embedder = SentenceTransformerEmbedding(model_name)
    embedder.model = LoadedModel(tokenizer)
    return embedder


class RecordingTokenizer:
    """Passes every call on to a real tokenizer and keeps the id lists of the
    decodes of whole model inputs (the single-id decodes are word tests)."""

    def __init__(self, tokenizer):
        self._tokenizer = tokenizer
        self.model_inputs = []
        self.encodes = 0
        self.decodes = 0

    def encode(self, *args, **kwargs):
        self.encodes += 1
        return self._tokenizer.encode(*args, **kwargs)

    def decode(self, ids, *args, **kwargs):
        self.decodes += 1
        ids_list = ids.tolist() if hasattr(ids, "tolist") else list(ids)
        if isinstance(ids_list, list) and len(ids_list) > 1:
            self.model_inputs.append(ids_list)
        return self._tokenizer.decode(ids, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(self._tokenizer, name)


def utf8_offsets_hold(text, texts, offsets):
    """Aligned chunks are the exact slices of `text` at their UTF-8 offsets,
    one after the other from the start."""
    data = text.encode("utf-8")
    position = 0
    for chunk, offset in zip(texts, offsets):
        encoded = chunk.encode("utf-8")
        if offset != position or data[offset:offset + len(encoded)] != encoded:
            return False
        position += len(encoded)
    return True
