import logging
from typing import Any, Dict, List, Optional, Tuple, Union
from uuid import UUID

import torch
from sentence_transformers import SentenceTransformer

class SentenceTransformerEmbedding:
    # Set by the constructor.
    max_sequence: Optional[int]  # the loaded model's limit, once it is loaded
    max_sequence_with_specials: int
    dims: int
    debug_mode: Union[str, bool]  # NORVELTA_DEBUG_MODE when set, else False
    logger: logging.Logger
    device_type: Optional[str]
    device: Optional[torch.device]  # None: the CPU
    model_name: str
    model_config: Any  # None, the configuration's UUID or its catalogue record
    opcount: int
    MAX_OPCOUNT: int
    normalize_embeddings: bool
    INSTRUCTIONS: Dict[str, Dict[str, str]]  # use case -> mode -> instruction
    default_usecase: str
    default_mode: str
    _model: Optional[SentenceTransformer]
    _tokenizer: Any

    def __init__(
        self,
        model: Union[str, UUID] = "BAAI/llm-embedder",
        model_config: Optional[UUID] = None,
        device: Optional[str] = None,
    ) -> None: ...
    def _set_model_config(self, model: str = "BAAI/llm-embedder") -> None: ...
    def _set_instructions(self, model: str = "BAAI/llm-embedder") -> None: ...
    def instructions(self, usecase: str = "qa", mode: str = "key") -> str: ...
    def reset_model(self) -> None: ...
    def __call__(
        self,
        batch: Union[Dict[str, List[Any]], List[Dict[str, Any]]],
        model_name: Optional[str] = None,
        usecase: Optional[str] = None,
        mode: Optional[str] = None,
        preamble_separator: Optional[str] = None,
        return_text: bool = False,
        autofields: Any = ...,
    ) -> Dict[str, List[Any]]: ...
    def _get_preamble_prefix(
        self, preamble: Optional[str] = None, preamble_separator: Optional[str] = None
    ) -> Optional[str]: ...
    @property
    def model(self) -> SentenceTransformer: ...  # loaded on first read
    @model.setter
    def model(self, value: Any) -> None: ...  # any object, a stand-in too
    @property
    def tokenizer(self) -> Any: ...
    def _detect_torch_device(self) -> Optional[torch.device]: ...
    def chunk_text(
        self,
        text: str,
        usecase: Optional[str] = None,
        mode: Optional[str] = None,
        max_length: int = 510,
        overlap: int = 32,
        preamble_text: str = "",
        tokenizer: Any = None,
        model: Any = None,
        autofields: List[str] = ...,
    ) -> Tuple[List[str], List[int], List[int]]: ...
    def embed_chunks(
        self, text_chunks: List[str], model: Any = None, batch_size: Any = 64
    ) -> List[Any]: ...
    def generate_embedding(
        self, text: str, model: Any = None, usecase: Any = "qa", mode: Any = "query"
    ) -> Any: ...
