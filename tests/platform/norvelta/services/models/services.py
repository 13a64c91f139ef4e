"""In-memory stand-in for the platform's model-catalogue service.

Tests register records with `ModelService.add_model` and
`ModelService.add_model_config` and clear them with `ModelService.reset()`.
Every service object and every lookup is recorded, so a test can see which
identifiers the embedder asked for, in which order and on which service.
"""

from dataclasses import dataclass
from typing import Any, ClassVar, Dict, List, Tuple


@dataclass(frozen=True)
class ModelRecord:
    id: Any
    model_name: Any


@dataclass(frozen=True)
class ModelConfigRecord:
    id: Any
    model_id: Any


class ModelService:
    models: ClassVar[Dict[Any, ModelRecord]] = {}
    configs: ClassVar[Dict[Any, ModelConfigRecord]] = {}
    created: ClassVar[List["ModelService"]] = []
    # (service, operation, identifier exactly as passed)
    lookups: ClassVar[List[Tuple["ModelService", str, Any]]] = []

    def __init__(self):
        ModelService.created.append(self)

    @classmethod
    def add_model(cls, model_id, model_name) -> ModelRecord:
        record = ModelRecord(model_id, model_name)
        cls.models[model_id] = record
        return record

    @classmethod
    def add_model_config(cls, config_id, model_id) -> ModelConfigRecord:
        record = ModelConfigRecord(config_id, model_id)
        cls.configs[config_id] = record
        return record

    @classmethod
    def reset(cls) -> None:
        cls.models.clear()
        cls.configs.clear()
        cls.created.clear()
        cls.lookups.clear()

    def get_model(self, model_id):
        ModelService.lookups.append((self, "get_model", model_id))
        return ModelService.models.get(model_id)

    def get_model_config(self, config_id):
        ModelService.lookups.append((self, "get_model_config", config_id))
        return ModelService.configs.get(config_id)
