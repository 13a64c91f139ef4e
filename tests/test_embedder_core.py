"""The embedder core: class layout, construction and model resolution,
sequence sizes and instructions, device probing and the model's life."""

import gc
import logging
import os
import subprocess
import sys
import types
import typing
import uuid
import weakref
from dataclasses import dataclass
from uuid import UUID

import pytest
import sentence_transformers
import torch

from norvelta.services.models.services import ModelConfigRecord

MODULE = "norvelta.middleware.embedding.dense_encoder"
SERVICES = "norvelta.services.models.services"
DEFAULT = "BAAI/llm-embedder"
NO_GPU = "No GPU found, embeddings will use CPU"

USECASES = ["qa", "icl", "chat", "lrlm", "tool", "convsearch"]
DEFAULT_TEXTS = {
    ("qa", "query"): "Represent this query for retrieving relevant documents: ",
    ("qa", "key"): "Represent this document for retrieval: ",
    ("icl", "query"): "Convert this example into vector to look for useful examples: ",
    ("icl", "key"): "Convert this example into vector for retrieval: ",
    ("chat", "query"): "Embed this dialogue to find useful historical dialogues: ",
    ("chat", "key"): "Embed this historical dialogue for retrieval: ",
    ("lrlm", "query"): "Embed this text chunk for finding useful historical chunks: ",
    ("lrlm", "key"): "Embed this historical text chunk for retrieval: ",
    ("tool", "query"): "Transform this user request for fetching helpful tool descriptions: ",
    ("tool", "key"): "Transform this tool description for retrieval: ",
    ("convsearch", "query"): "Encode this query and context for searching relevant passages: ",
    ("convsearch", "key"): "Encode this passage for retrieval: ",
}

MODEL_ID = UUID("11111111-1111-4111-8111-111111111111")
CONFIG_ID = UUID("22222222-2222-4222-8222-222222222222")
UNKNOWN_ID = UUID("33333333-3333-4333-8333-333333333333")
BROKEN_CONFIG_ID = UUID("44444444-4444-4444-8444-444444444444")
NAMELESS_ID = UUID("55555555-5555-4555-8555-555555555555")
CATALOGUED_NAME = "catalogue/model"


class StrSub(str):
    pass


class UUIDSub(UUID):
    pass


SUB_MODEL_ID = UUIDSub(str(MODEL_ID))


class DeviceLost(BaseException):
    """Not an Exception: only a catch-all handler stops it."""


# --- fixtures ----------------------------------------------------------------


@pytest.fixture(scope="module")
def de():
    import norvelta.middleware.embedding.dense_encoder as module

    return module


@pytest.fixture(scope="module")
def Embedder(de):
    return de.SentenceTransformerEmbedding


def _keep_logger_level():
    logger = logging.getLogger(MODULE)
    level = logger.level
    yield
    logger.setLevel(level)


# Every construction sets the shared logger's level; neither a test nor the
# module-wide embedders below may leave theirs behind.
_restore_logger_level = pytest.fixture(autouse=True)(_keep_logger_level)
_restore_logger_level_for_module = pytest.fixture(scope="module", autouse=True)(_keep_logger_level)


@pytest.fixture
def debug_on(monkeypatch):
    monkeypatch.setenv("NORVELTA_DEBUG_MODE", "1")


@pytest.fixture
def catalogue():
    from norvelta.services.models.services import ModelService

    ModelService.reset()
    ModelService.add_model(MODEL_ID, CATALOGUED_NAME)
    ModelService.add_model(NAMELESS_ID, 5)
    ModelService.add_model_config(CONFIG_ID, MODEL_ID)
    ModelService.add_model_config(BROKEN_CONFIG_ID, UNKNOWN_ID)
    yield ModelService
    ModelService.reset()


@dataclass(frozen=True)
class FakeDevice:
    kind: str

    def __str__(self):
        return self.kind


class FakeTorch:
    """Devices that allocate only when listed in `working`."""

    def __init__(self, working=(), uncreatable=(), failure=RuntimeError("no such device")):
        self.working = set(working)
        self.uncreatable = set(uncreatable)
        self.failure = failure
        self.probed = []
        self.flushes = []
        self.flush_error = None
        self.watched = None
        self.cuda = types.SimpleNamespace(empty_cache=self._empty_cache)

    def device(self, kind):
        self.probed.append(kind)
        if kind in self.uncreatable:
            raise self.failure
        return FakeDevice(kind)

    def ones(self, size, *, device):
        assert size == 1
        if device.kind not in self.working:
            raise self.failure
        return [1.0]

    def _empty_cache(self):
        # What the embedder still holds at the moment of the flush.
        self.flushes.append({"_model", "_tokenizer"} & set(vars(self.watched)))
        if self.flush_error is not None:
            raise self.flush_error


@pytest.fixture
def no_gpu(de, monkeypatch):
    fake = FakeTorch()
    monkeypatch.setattr(de, "torch", fake)
    return fake


class FakeModel:
    def __init__(self, library):
        self.tokenizer = object()
        self._library = library

    def get_max_seq_length(self):
        if self._library.max_seq_error is not None:
            raise self._library.max_seq_error
        return 256


class FakeLibrary:
    """Stands in for SentenceTransformer: records every load."""

    def __init__(self):
        self.loads = []
        self.max_seq_error = None

    def __call__(self, *args, **kwargs):
        model = FakeModel(self)
        self.loads.append((args, kwargs, model))
        return model


@pytest.fixture
def library(de, monkeypatch):
    fake = FakeLibrary()
    monkeypatch.setattr(de, "SentenceTransformer", fake)
    return fake


def records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == MODULE]


# --- module and class layout ------------------------------------------------


def test_module_globals_in_order(de):
    names = [n for n in vars(de) if not n.startswith("__")]
    assert names == [
        "Any", "List", "Tuple", "Optional", "Dict", "Union",
        "uuid", "UUID", "os", "torch", "np", "gc",
        "SentenceTransformer", "logging", "SentenceTransformerEmbedding",
    ]
    assert de.Union is typing.Union and de.UUID is uuid.UUID
    assert de.SentenceTransformer is sentence_transformers.SentenceTransformer


CLASS_ORDER = [
    "__module__", "__doc__", "__init__", "_set_model_config", "_set_instructions",
    "instructions", "reset_model", "__call__", "_get_preamble_prefix", "model",
    "tokenizer", "_detect_torch_device", "chunk_text", "embed_chunks", "generate_embedding",
]
CORE_MEMBERS = {
    "__init__", "_set_model_config", "_set_instructions", "instructions",
    "reset_model", "model", "tokenizer", "_detect_torch_device",
}


def test_class_is_plain_and_namespace_in_order(Embedder):
    assert type(Embedder) is type and Embedder.__bases__ == (object,)
    assert Embedder.__qualname__ == "SentenceTransformerEmbedding"
    assert Embedder.__module__ == MODULE
    assert Embedder.__doc__.startswith("A class for doing SentenceTransformers embeddings")
    # Operations of other parts may not have landed; the ones present keep order.
    present = [n for n in vars(Embedder) if n in CLASS_ORDER]
    assert present == [n for n in CLASS_ORDER if n in present]
    assert CORE_MEMBERS <= set(present)


@pytest.mark.parametrize(
    "name, defaults, annotations",
    [
        ("__init__", (DEFAULT, None, None),
         {"model": "Union[str, UUID]", "model_config": "Optional[UUID]", "device": "Optional[str]"}),
        ("_set_model_config", (DEFAULT,), {"model": "str"}),
        ("_set_instructions", (DEFAULT,), {"model": "str"}),
        ("instructions", ("qa", "key"), {"usecase": "str", "mode": "str", "return": "str"}),
        ("reset_model", None, {}),
        ("_detect_torch_device", None, {}),
    ],
)
def test_operation_metadata(de, Embedder, name, defaults, annotations):
    function = vars(Embedder)[name]
    assert function.__name__ == name
    assert function.__qualname__ == "SentenceTransformerEmbedding." + name
    assert function.__module__ == MODULE
    assert function.__globals__ is vars(de)
    assert function.__defaults__ == defaults
    assert function.__kwdefaults__ is None
    assert function.__annotations__ == annotations


@pytest.mark.parametrize(
    "name, opening",
    [
        ("__init__", None),
        ("_set_model_config", None),
        ("_detect_torch_device", None),
        ("reset_model", "Model reset for memory management"),
        ("_set_instructions", "Canned instructions for models"),
    ],
)
def test_docstrings(Embedder, name, opening):
    doc = vars(Embedder)[name].__doc__
    if opening is None:
        assert doc is None
    else:
        assert doc.startswith(opening)
    if name == "reset_model":
        assert doc == opening


def test_model_and_tokenizer_properties(Embedder, no_gpu):
    model, tokenizer = vars(Embedder)["model"], vars(Embedder)["tokenizer"]
    assert type(model) is property and type(tokenizer) is property
    assert model.fset is not None and tokenizer.fset is None
    for accessor, name in [(model.fget, "model"), (model.fset, "model"), (tokenizer.fget, "tokenizer")]:
        assert accessor.__qualname__ == "SentenceTransformerEmbedding." + name
        assert accessor.__doc__ is None and accessor.__annotations__ == {}
    with pytest.raises(AttributeError):
        Embedder("none").tokenizer = object()


def test_import_sets_nothing_up():
    code = (
        "import logging, os\n"
        "os.environ.pop('TOKENIZERS_PARALLELISM', None)\n"
        "os.environ['NORVELTA_DEBUG_MODE'] = '1'\n"
        f"logger = logging.getLogger('{MODULE}')\n"
        "seen = []\n"
        "handler = logging.Handler()\n"
        "handler.emit = seen.append\n"
        "logger.addHandler(handler)\n"
        f"import {MODULE}\n"
        "assert 'TOKENIZERS_PARALLELISM' not in os.environ\n"
        "assert logger.level == logging.NOTSET, logger.level\n"
        "assert seen == [], seen\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


# --- call boundary -------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda C, e: C(device=1), "Argument 'device' has incorrect type (expected str, got int)"),
        (lambda C, e: C(device=StrSub("cpu")),
         "Argument 'device' has incorrect type (expected str, got StrSub)"),
        (lambda C, e: C("m", None, None, "extra"),
         "__init__() takes at most 4 positional arguments (5 given)"),
        (lambda C, e: C(foo=1), "__init__() got an unexpected keyword argument 'foo'"),
        (lambda C, e: C("m", model="m"),
         "__init__() got multiple values for keyword argument 'model'"),
        (lambda C, e: e._set_model_config(None),
         "Argument 'model' has incorrect type (expected str, got NoneType)"),
        (lambda C, e: e._set_instructions(b"none"),
         "Argument 'model' has incorrect type (expected str, got bytes)"),
        (lambda C, e: e.instructions(None, 1),
         "Argument 'usecase' has incorrect type (expected str, got NoneType)"),
        (lambda C, e: e.instructions("qa", StrSub("key")),
         "Argument 'mode' has incorrect type (expected str, got StrSub)"),
        (lambda C, e: e.instructions("qa", "key", "x"),
         "instructions() takes at most 3 positional arguments (4 given)"),
        (lambda C, e: e.reset_model(None),
         "reset_model() takes exactly 1 positional argument (2 given)"),
        (lambda C, e: e._detect_torch_device(1),
         "_detect_torch_device() takes exactly 1 positional argument (2 given)"),
        (lambda C, e: C.model.fset(e), "model() takes exactly 2 positional arguments (1 given)"),
    ],
    ids=lambda v: None if callable(v) else v[:40],
)
def test_boundary_type_errors(Embedder, no_gpu, monkeypatch, call, message):
    embedder = Embedder("none")
    monkeypatch.setenv("TOKENIZERS_PARALLELISM", "untouched")
    with pytest.raises(TypeError) as raised:
        call(Embedder, embedder)
    assert str(raised.value) == message
    # Refused before the body ran.
    assert os.environ["TOKENIZERS_PARALLELISM"] == "untouched"


# --- construction ----------------------------------------------------------------


@pytest.mark.parametrize(
    "env, debug_mode, level",
    [(None, False, logging.WARNING), ("0", "0", logging.DEBUG),
     ("false", "false", logging.DEBUG), ("", "", logging.WARNING)],
)
def test_debug_mode_sets_logger_level(Embedder, no_gpu, monkeypatch, env, debug_mode, level):
    if env is not None:
        monkeypatch.setenv("NORVELTA_DEBUG_MODE", env)
    embedder = Embedder("none")
    assert embedder.debug_mode == debug_mode and type(embedder.debug_mode) is type(debug_mode)
    assert embedder.logger is logging.getLogger(MODULE)
    assert embedder.logger.level == level


def test_last_construction_sets_shared_logger_level(Embedder, no_gpu, monkeypatch):
    monkeypatch.setenv("NORVELTA_DEBUG_MODE", "1")
    first = Embedder("none")
    monkeypatch.delenv("NORVELTA_DEBUG_MODE")
    second = Embedder("none")
    assert first.logger is second.logger
    assert first.logger.level == logging.WARNING


@pytest.mark.parametrize(
    "kwargs, args_line",
    [({}, "Args: BAAI/llm-embedder, None"),
     ({"device": "cpu"}, "Args: BAAI/llm-embedder, cpu"),
     ({"model": "none", "device": "cuda:7"}, "Args: none, cuda:7")],
)
def test_args_line_and_probed_device(de, Embedder, monkeypatch, caplog, debug_on, kwargs, args_line):
    # The probe decides the device; the argument is only logged.
    monkeypatch.setattr(de, "torch", FakeTorch(working={"cuda"}))
    embedder = Embedder(**kwargs)
    assert (logging.DEBUG, args_line) in records(caplog)
    assert embedder.device == FakeDevice("cuda") and embedder.device_type == "cuda"


def test_kwargs_line_and_attribute_order(Embedder, no_gpu, caplog, debug_on):
    embedder = Embedder()
    at_construction = {
        "max_sequence": 510, "debug_mode": "1", "logger": logging.getLogger(MODULE),
        "device_type": None, "device": None, "model_name": DEFAULT, "opcount": 0,
        "MAX_OPCOUNT": 1000, "_model": None, "_tokenizer": None, "model_config": None,
        "normalize_embeddings": True, "INSTRUCTIONS": None, "default_usecase": "qa",
        "default_mode": "passage",
    }
    messages = [m for _, m in records(caplog)]
    args_at = messages.index("Args: BAAI/llm-embedder, None")
    assert messages[args_at + 1] == "Kwargs: " + str(at_construction)
    assert list(vars(embedder)) == list(at_construction) + ["max_sequence_with_specials", "dims"]
    assert (embedder.max_sequence, embedder.max_sequence_with_specials, embedder.dims) == (510, 512, 768)


def test_construction_overwrites_tokenizers_parallelism(Embedder, no_gpu, monkeypatch):
    monkeypatch.setenv("TOKENIZERS_PARALLELISM", "false")
    Embedder("none")
    assert os.environ["TOKENIZERS_PARALLELISM"] == "True"


# --- model resolution ----------------------------------------------------------------


@pytest.mark.parametrize(
    "model, config, name, config_attr, lookups, instruction, log_line",
    [
        pytest.param(MODEL_ID, None, CATALOGUED_NAME, None, [("get_model", MODEL_ID)], "",
                     (logging.DEBUG, f"Model {CATALOGUED_NAME} found in database, using"),
                     id="known-model"),
        pytest.param(SUB_MODEL_ID, None, CATALOGUED_NAME, None, [("get_model", SUB_MODEL_ID)], "",
                     (logging.DEBUG, f"Model {CATALOGUED_NAME} found in database, using"),
                     id="uuid-subclass"),
        pytest.param(UNKNOWN_ID, None, DEFAULT, None, [("get_model", UNKNOWN_ID)],
                     DEFAULT_TEXTS["qa", "key"],
                     (logging.ERROR, f"Model {UNKNOWN_ID} not found in database, using default"),
                     id="unknown-model"),
        pytest.param(MODEL_ID, CONFIG_ID, CATALOGUED_NAME, "config",
                     [("get_model", MODEL_ID), ("get_model_config", CONFIG_ID)], "", None,
                     id="model-and-config"),
        pytest.param(MODEL_ID, str(CONFIG_ID), CATALOGUED_NAME, None, [("get_model", MODEL_ID)], "",
                     None, id="config-as-text-ignored"),
        # The configuration names the model; the instructions stay with `model`.
        pytest.param(DEFAULT, CONFIG_ID, CATALOGUED_NAME, "record",
                     [("get_model_config", CONFIG_ID), ("get_model", MODEL_ID)],
                     DEFAULT_TEXTS["qa", "key"], None, id="config-alone"),
    ],
)
def test_catalogue_resolution(Embedder, no_gpu, catalogue, caplog, debug_on,
                              model, config, name, config_attr, lookups, instruction, log_line):
    embedder = Embedder(model, config)
    assert embedder.model_name == name
    expected_config = {None: None, "config": config, "record": catalogue.configs[CONFIG_ID]}[config_attr]
    assert embedder.model_config is expected_config
    # Identifiers are passed on as given, all on one service object.
    assert [(op, ident) for _, op, ident in catalogue.lookups] == lookups
    assert all(got is want for (_, _, got), (_, want) in zip(catalogue.lookups, lookups))
    assert len(catalogue.created) == 1
    assert {service for service, _, _ in catalogue.lookups} == set(catalogue.created)
    assert embedder.instructions() == instruction
    if log_line is not None:
        assert log_line in records(caplog)


@pytest.mark.parametrize(
    "model, config, error, message, lookups",
    [
        pytest.param(MODEL_ID, UNKNOWN_ID, ValueError, f"Model config {UNKNOWN_ID} not found",
                     [("get_model", MODEL_ID), ("get_model_config", UNKNOWN_ID)], id="model-bad-config"),
        pytest.param(DEFAULT, UNKNOWN_ID, ValueError, f"Model config {UNKNOWN_ID} not found",
                     [("get_model_config", UNKNOWN_ID)], id="bad-config-alone"),
        pytest.param(DEFAULT, BROKEN_CONFIG_ID, ValueError,
                     f"Model config {ModelConfigRecord(BROKEN_CONFIG_ID, UNKNOWN_ID)} "
                     f"references a model ({UNKNOWN_ID}) not found",
                     [("get_model_config", BROKEN_CONFIG_ID), ("get_model", UNKNOWN_ID)],
                     id="config-names-unknown-model"),
        pytest.param(None, CONFIG_ID, TypeError,
                     "Argument 'model' has incorrect type (expected str, got NoneType)",
                     [("get_model_config", CONFIG_ID), ("get_model", MODEL_ID)], id="config-with-model-none"),
        pytest.param(NAMELESS_ID, None, TypeError,
                     "Argument 'model' has incorrect type (expected str, got int)",
                     [("get_model", NAMELESS_ID)], id="catalogue-name-not-text"),
        pytest.param(StrSub("x"), None, TypeError,
                     "Argument 'model' has incorrect type (expected str, got StrSub)", [],
                     id="str-subclass"),
        pytest.param(None, None, ValueError, "invalid Model", [], id="none"),
        pytest.param(42, str(CONFIG_ID), ValueError, "invalid Model", [], id="number"),
    ],
)
def test_resolution_failures(Embedder, no_gpu, catalogue, caplog, monkeypatch, debug_on,
                             model, config, error, message, lookups):
    monkeypatch.setenv("TOKENIZERS_PARALLELISM", "false")
    with pytest.raises(error) as raised:
        Embedder(model, config)
    assert type(raised.value) is error and str(raised.value) == message
    assert [(op, ident) for _, op, ident in catalogue.lookups] == lookups
    # Everything before the resolution stays done.
    assert os.environ["TOKENIZERS_PARALLELISM"] == "True"
    messages = [m for _, m in records(caplog)]
    assert any(m.startswith("Args: ") for m in messages)
    assert any(m.startswith("Kwargs: ") for m in messages)


def test_model_name_never_consults_catalogue(Embedder, no_gpu, monkeypatch):
    # Any import of the service module would now fail.
    monkeypatch.setitem(sys.modules, SERVICES, None)
    embedder = Embedder("some/model", model_config=str(CONFIG_ID))
    assert embedder.model_name == "some/model" and embedder.model_config is None


@pytest.mark.parametrize(
    "installed, message",
    [
        (None, None),
        (types.ModuleType(SERVICES),
         f"cannot import name 'ModelService' from '{SERVICES}' (unknown location)"),
    ],
    ids=["no-module", "no-service"],
)
def test_catalogue_import_failure_surfaces(Embedder, no_gpu, monkeypatch, installed, message):
    monkeypatch.setitem(sys.modules, SERVICES, installed)
    with pytest.raises(ImportError) as raised:
        Embedder(MODEL_ID)
    if message is not None:
        assert str(raised.value) == message


# --- sequence sizes and instructions ----------------------------------------------------


@pytest.fixture(scope="module")
def default_embedder(Embedder):
    return Embedder()


@pytest.mark.parametrize(
    "usecase, mode, text",
    [(u, m, t) for (u, m), t in DEFAULT_TEXTS.items()]
    + [(u, "passage", DEFAULT_TEXTS[u, "key"]) for u in USECASES],
)
def test_default_model_instructions(default_embedder, usecase, mode, text):
    assert default_embedder.instructions(usecase, mode) == text
    assert default_embedder.instructions(mode=mode, usecase=usecase) == text


def test_instruction_defaults_and_layout(default_embedder):
    assert default_embedder.instructions() == "Represent this document for retrieval: "
    table = default_embedder.INSTRUCTIONS
    assert list(table) == USECASES
    assert all(list(modes) == ["query", "key"] for modes in table.values())


@pytest.mark.parametrize("model, info_lines", [("other/model", 1), ("none", 0)])
def test_unlisted_model_gets_empty_instructions(Embedder, no_gpu, caplog, debug_on, model, info_lines):
    embedder = Embedder(model)
    info = [m for level, m in records(caplog) if level == logging.INFO]
    assert info == [f"Model {model} not found in INSTRUCTIONS, using empty"] * info_lines
    for usecase in USECASES:
        for mode in ("query", "key", "passage"):
            assert embedder.instructions(usecase, mode) == ""


@pytest.mark.parametrize(
    "usecase, mode, outcome",
    [
        ("qa", "Query", KeyError("Query")),
        ("qa", "KEY", KeyError("KEY")),
        ("tool", "Passage", KeyError("Passage")),
        ("qa", "", KeyError("")),
        # A use case without instructions yields none, a bad mode still fails.
        ("QA", "key", ""),
        ("unknown", "passage", ""),
        ("unknown", "bogus", KeyError("bogus")),
    ],
)
def test_instruction_lookup_edges(default_embedder, usecase, mode, outcome):
    if isinstance(outcome, KeyError):
        with pytest.raises(KeyError) as raised:
            default_embedder.instructions(usecase, mode)
        assert raised.value.args == outcome.args
    else:
        assert default_embedder.instructions(usecase, mode) == outcome


def test_embedders_have_separate_tables(Embedder, no_gpu):
    first, second = Embedder(), Embedder()
    first.INSTRUCTIONS["qa"]["key"] = "changed: "
    assert first.instructions() == "changed: "
    assert second.instructions() == "Represent this document for retrieval: "


@pytest.mark.parametrize(
    "stored, outcome",
    [("custom: ", "custom: "), (None, None),
     (5, TypeError("Expected unicode, got int")),
     (StrSub("x"), TypeError("Expected unicode, got StrSub"))],
)
def test_instruction_result_is_checked(Embedder, no_gpu, stored, outcome):
    embedder = Embedder()
    embedder.INSTRUCTIONS = {"qa": {"key": stored}}
    if isinstance(outcome, TypeError):
        with pytest.raises(TypeError) as raised:
            embedder.instructions()
        assert str(raised.value) == str(outcome)
    else:
        assert embedder.instructions() == outcome


def test_set_model_config_restores_sizes(Embedder, no_gpu):
    embedder = Embedder("none")
    embedder.max_sequence = 100
    embedder.max_sequence_with_specials = 7
    embedder._set_model_config()
    assert (embedder.max_sequence, embedder.max_sequence_with_specials, embedder.dims) == (510, 512, 768)
    assert embedder.instructions() == DEFAULT_TEXTS["qa", "key"]


# --- device probe -------------------------------------------------------------------------


FOUND_MPS = "Found Apple Silicon metal GPU, using GPU %s"
FOUND_CUDA = "Found CUDA GPU, using GPU %s"


@pytest.mark.parametrize(
    "fake, kind, probed, found",
    [
        pytest.param(FakeTorch(working={"mps", "cuda"}), "mps", ["mps"], FOUND_MPS, id="mps-first"),
        pytest.param(FakeTorch(working={"cuda"}), "cuda", ["mps", "cuda"], FOUND_CUDA, id="cuda"),
        pytest.param(FakeTorch(working={"cuda"}, failure=DeviceLost()), "cuda", ["mps", "cuda"],
                     FOUND_CUDA, id="any-exception-class"),
        pytest.param(FakeTorch(working={"mps", "cuda"}, uncreatable={"mps"}), "cuda", ["mps", "cuda"],
                     FOUND_CUDA, id="device-not-creatable"),
        pytest.param(FakeTorch(), None, ["mps", "cuda"], None, id="neither"),
    ],
)
def test_device_probe(de, Embedder, monkeypatch, caplog, debug_on, fake, kind, probed, found):
    monkeypatch.setattr(de, "torch", fake)
    embedder = Embedder("none")
    assert fake.probed == probed
    assert embedder.device_type == kind
    probe_records = [(r.levelno, r.msg, r.args) for r in caplog.records
                     if r.name == MODULE and ("GPU" in r.msg or "torch device" in r.msg)]
    if kind is None:
        assert embedder.device is None
        last = (logging.WARNING, NO_GPU, ())
    else:
        assert embedder.device == FakeDevice(kind)
        # The logger, not the probe, formats the device.
        last = (logging.DEBUG, found, (embedder.device,))
    assert probe_records == [(logging.DEBUG, "Detecting torch device", ()), last]


@pytest.mark.skipif(torch.cuda.is_available() or torch.backends.mps.is_available(),
                    reason="needs a machine without a GPU")
def test_real_probe_without_gpu(Embedder, caplog):
    embedder = Embedder("none")
    assert embedder.device is None and embedder.device_type is None
    # At WARNING level the probe's debug lines stay out.
    assert records(caplog) == [(logging.WARNING, NO_GPU)]


# --- model life -------------------------------------------------------------------------------


SENTINEL_DEVICE = FakeDevice("mps")


@pytest.mark.parametrize("device, requested", [(None, "cpu"), ("", "cpu"), (SENTINEL_DEVICE, SENTINEL_DEVICE)])
def test_model_loads_once_on_first_read(Embedder, no_gpu, library, device, requested):
    embedder = Embedder("some/model")
    assert library.loads == [] and embedder._model is None
    embedder.device = device
    model = embedder.model
    assert embedder.model is model and embedder._model is model
    [(args, kwargs, loaded)] = library.loads
    assert loaded is model
    assert args == ("some/model",) and kwargs == {"device": requested}
    assert kwargs["device"] is requested or requested == "cpu"
    assert (embedder.max_sequence, embedder.max_sequence_with_specials) == (256, 512)


@pytest.mark.parametrize(
    "error, logged",
    [(ValueError("boom"), "boom"), (KeyError("k"), "'k'"), (AttributeError("gone"), "gone")],
)
def test_max_seq_failure_is_logged_and_ignored(Embedder, no_gpu, library, caplog, debug_on, error, logged):
    library.max_seq_error = error
    embedder = Embedder("some/model")
    assert embedder.model is library.loads[0][2]
    assert embedder.max_sequence == 510
    assert (logging.DEBUG, "Could not set max_seq with get_max_seq_length(): " + logged) in records(caplog)


def test_max_seq_failure_outside_exception_propagates(Embedder, no_gpu, library):
    library.max_seq_error = DeviceLost()
    embedder = Embedder("some/model")
    with pytest.raises(DeviceLost):
        embedder.model


def test_setter_replaces_model_only(Embedder, no_gpu, library):
    embedder = Embedder("some/model")
    tokenizer = embedder.tokenizer
    assert tokenizer is library.loads[0][2].tokenizer
    embedder.max_sequence = 300
    replacement = object()
    embedder.model = replacement
    assert embedder.model is replacement and embedder._model is replacement
    assert embedder.max_sequence == 300 and embedder.tokenizer is tokenizer
    embedder.model = None
    reloaded = embedder.model
    assert len(library.loads) == 2 and reloaded is library.loads[1][2]
    assert embedder.max_sequence == 256


def test_tokenizer_reloads_after_reset(Embedder, no_gpu, library):
    embedder = Embedder("some/model")
    first = embedder.tokenizer
    embedder.reset_model()
    second = embedder.tokenizer
    assert len(library.loads) == 2
    assert second is library.loads[1][2].tokenizer and second is not first


@pytest.mark.parametrize("device_type, flushed", [("cuda", True), ("mps", False), (None, False)])
def test_reset_loaded_model(de, Embedder, no_gpu, library, monkeypatch, device_type, flushed):
    collections = []
    monkeypatch.setattr(de, "gc", types.SimpleNamespace(collect=lambda: collections.append(1)))
    embedder = Embedder("some/model")
    embedder.tokenizer
    no_gpu.watched = embedder
    embedder.device_type = device_type
    embedder.opcount = 7
    assert embedder.reset_model() is None
    # Both references are gone before the cache is flushed.
    assert no_gpu.flushes == ([set()] if flushed else [])
    assert embedder._model is None and embedder._tokenizer is None
    assert embedder.opcount == 0 and collections == [1]


def test_reset_without_model_only_collects(de, Embedder, no_gpu, monkeypatch):
    collections = []
    monkeypatch.setattr(de, "gc", types.SimpleNamespace(collect=lambda: collections.append(1)))
    embedder = Embedder("some/model")
    embedder.device_type = "cuda"
    cached = object()
    embedder._tokenizer = cached
    embedder.opcount = 3
    embedder.reset_model()
    assert no_gpu.flushes == [] and embedder._tokenizer is cached
    assert embedder.opcount == 0 and collections == [1]


def test_reset_failing_flush_leaves_embedder_unloaded(Embedder, no_gpu, library):
    embedder = Embedder("some/model")
    embedder.model
    no_gpu.watched = embedder
    no_gpu.flush_error = RuntimeError("CUDA error")
    embedder.device_type = "cuda"
    embedder.opcount = 3
    with pytest.raises(RuntimeError, match="CUDA error"):
        embedder.reset_model()
    assert embedder._model is None and embedder._tokenizer is None
    assert embedder.opcount == 3


def test_unloadable_model_raises_library_error(Embedder, tmp_path):
    embedder = Embedder(str(tmp_path / "missing-model"))
    for _ in range(2):  # the next read tries again
        with pytest.raises(OSError):
            embedder.model
        assert embedder._model is None


@pytest.fixture(scope="module")
def minilm_embedder(Embedder, minilm):
    embedder = Embedder(minilm)
    embedder.model
    return embedder


def test_real_model_load(minilm_embedder, minilm):
    model = minilm_embedder.model
    assert type(model) is sentence_transformers.SentenceTransformer
    assert minilm_embedder.model_name == minilm
    assert minilm_embedder.max_sequence == 256
    assert minilm_embedder.max_sequence_with_specials == 512
    assert minilm_embedder.tokenizer is model.tokenizer


def test_reset_releases_real_model(Embedder, minilm):
    embedder = Embedder(minilm)
    released = weakref.ref(embedder.model)
    embedder.tokenizer
    embedder.reset_model()
    gc.collect()
    assert released() is None
    assert embedder._model is None and embedder._tokenizer is None
