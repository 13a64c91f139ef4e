"""Embedders of the middleware.

The embedder class is loaded on first use, so that importing this package
does not import torch.
"""

__all__ = ["EmbeddingInterface", "SentenceTransformerEmbedding"]


def __getattr__(name):
    if name == "SentenceTransformerEmbedding":
        from .dense_encoder import SentenceTransformerEmbedding

        return SentenceTransformerEmbedding
    if name == "EmbeddingInterface":
        from .encoder_base import EmbeddingInterface

        return EmbeddingInterface
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
