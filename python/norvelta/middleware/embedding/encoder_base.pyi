from abc import ABC, abstractmethod
from typing import Any, Dict, List, Optional, Tuple

class EmbeddingInterface(ABC):
    @abstractmethod
    def __init__(
        self, model: str = "sentence-transformers/bge-large-en-v1.5", device: Optional[str] = None
    ) -> None: ...
    @abstractmethod
    def chunk_text(
        self,
        text: str,
        max_length: int = 510,
        overlap: int = 32,
        preamble_text: str = "",
        tokenizer: Any = None,
        model: Any = None,
    ) -> Tuple[List[str], List[int]]: ...
    @abstractmethod
    def embed_chunks(
        self, text_chunks: List[str], model: Any = None, batch_size: Any = 64
    ) -> List[Any]: ...
    @abstractmethod
    def generate_embedding(self, text: str, model: Any = None) -> Any: ...
    @abstractmethod
    def reset_model(self) -> None: ...
    @abstractmethod
    def __call__(
        self, batch: Dict[str, List[Any]], model_name: Optional[str] = None
    ) -> Dict[str, List[Any]]: ...
    @abstractmethod
    def detect_torch_device(self) -> Optional[str]: ...
