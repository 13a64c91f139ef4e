"""Vector-database clients of the middleware."""

from .store_base import VectorDBInterface

__all__ = ["VectorDBInterface"]
