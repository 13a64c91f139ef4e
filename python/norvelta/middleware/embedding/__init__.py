"""Embedders of the middleware.

The embedder class is loaded on first use, so that importing this package
does not import torch.
"""

from typing import TYPE_CHECKING

__all__ = ["EmbeddingInterface", "SentenceTransformerEmbedding"]

if TYPE_CHECKING:
    # What type checkers see; at run time __getattr__ below loads them.
    from .dense_encoder import SentenceTransformerEmbedding
    from .encoder_base import EmbeddingInterface


def __getattr__(name):
    if name == "SentenceTransformerEmbedding":
        from .dense_encoder import SentenceTransformerEmbedding

        return SentenceTransformerEmbedding
    if name == "EmbeddingInterface":
        from .encoder_base import EmbeddingInterface

        return EmbeddingInterface
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
