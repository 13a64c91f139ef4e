from abc import ABC, abstractmethod
from typing import Any, Dict, List, Optional, Tuple, Union

class VectorDBInterface(ABC):
    @abstractmethod
    def __init__(
        self,
        host: str = "localhost",
        port: int = 19530,
        username: Optional[str] = None,
        password: Optional[str] = None,
        embedder: Any = None,
    ) -> None: ...
    @abstractmethod
    def connect(self) -> None: ...
    @abstractmethod
    def insert(self, vector: Any, metadata: List[Tuple], collection: str) -> None: ...
    @abstractmethod
    def insert_batch(
        self, vectors: List[Any], metadata: List[Dict[str, Any]], collection_name: str
    ) -> None: ...
    @abstractmethod
    def drop_schema(self, collection_name: str) -> bool: ...
    @abstractmethod
    def add_schema(
        self,
        collection_name: str,
        dims: int,
        fieldlist: Optional[List[Tuple]] = None,
        index_params: Optional[dict] = None,
    ) -> None: ...
    @abstractmethod
    def search_vector(
        self,
        collection_name: str,
        vectors: Union[str, List[str]],
        anns_field: str = "embedding",
        param: Optional[dict] = None,
        limit: int = 100,
        **kwargs: Any,
    ) -> Any: ...
