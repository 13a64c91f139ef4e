"""The type stubs shipped beside the compiled modules: they match the modules
(mypy's stubtest), carry the annotations the operations declare (Any where
they declare none), and a typed caller is checked against them: correct use
passes, misuse is reported."""

import ast
import importlib
import inspect
import pathlib
import re
import subprocess
import sys

import pytest

pytest.importorskip("mypy")

ROOT = pathlib.Path(__file__).resolve().parents[1]

MODULES = [
    "norvelta.middleware.embedding.dense_encoder",
    "norvelta.middleware.embedding.encoder_base",
    "norvelta.middleware.vectordb.store_base",
]

CLASSES = [
    ("norvelta.middleware.embedding.dense_encoder", "SentenceTransformerEmbedding"),
    ("norvelta.middleware.embedding.encoder_base", "EmbeddingInterface"),
    ("norvelta.middleware.vectordb.store_base", "VectorDBInterface"),
]


def stub_path(name):
    module = importlib.import_module(name)
    return pathlib.Path(module.__file__).with_name(name.rsplit(".", 1)[1] + ".pyi")


def test_stubtest_finds_no_difference(tmp_path):
    config = tmp_path / "stubtest.ini"
    # stubtest compares our stubs with our modules and runs without a cache:
    # analysing the third-party libraries the embedder's stub names would
    # cost a minute on every run and check nothing of ours (the typed
    # caller below checks those names against the real libraries).
    config.write_text("[mypy]\n[mypy-torch.*,sentence_transformers.*]\nfollow_imports = skip\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(config), *MODULES],
        capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success"), result.stdout


def stub_methods(name, class_name):
    """{(method, "get" | "set" | None): ast.FunctionDef} of a class in the
    stub installed beside the module."""
    tree = ast.parse(stub_path(name).read_text())
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == class_name]
    methods = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            decorators = [ast.unparse(d) for d in node.decorator_list]
            role = ("get" if "property" in decorators
                    else "set" if f"{node.name}.setter" in decorators else None)
            methods[node.name, role] = node
    return methods


def runtime_methods(cls):
    for attr, value in vars(cls).items():
        if isinstance(value, property):
            yield (attr, "get"), value.fget
            if value.fset is not None:
                yield (attr, "set"), value.fset
        elif callable(value) and hasattr(value, "__annotations__"):
            yield (attr, None), value


def admits_none(annotation):
    return annotation == "Any" or annotation.startswith("Optional[")


@pytest.mark.parametrize("name, class_name", CLASSES)
def test_stub_declares_what_the_operations_declare(name, class_name):
    assert (stub_path(name).parent / "py.typed").is_file()
    cls = getattr(importlib.import_module(name), class_name)
    stub = stub_methods(name, class_name)
    differences = []
    for key, fn in runtime_methods(cls):
        if key not in stub:
            differences.append(f"{key}: not in the stub")
            continue
        node = stub[key]
        stub_args = {a.arg: a for a in node.args.args + node.args.kwonlyargs}
        if node.args.kwarg is not None:
            stub_args[node.args.kwarg.arg] = node.args.kwarg
        # The instance first, never annotated.
        for param in list(inspect.signature(fn).parameters.values())[1:]:
            declared = fn.__annotations__.get(param.name)
            # An undeclared parameter takes any object, which only Any says.
            expected = "Any" if declared is None else declared
            if param.default is None and not admits_none(expected):
                expected = f"Optional[{expected}]"
            arg = stub_args.get(param.name)
            shown = ast.unparse(arg.annotation) if arg and arg.annotation else None
            if shown != expected:
                differences.append(f"{key} {param.name}: stub {shown}, expected {expected}")
        if "return" in fn.__annotations__:
            shown = ast.unparse(node.returns) if node.returns else None
            if shown != fn.__annotations__["return"]:
                differences.append(f"{key} return: stub {shown}, "
                                   f"declared {fn.__annotations__['return']}")
    missing = set(stub) - {key for key, _ in runtime_methods(cls)}
    differences += [f"{key}: only in the stub" for key in sorted(missing, key=str)]
    assert differences == []


CORRECT_USE = '''
import logging
from typing import Any, Dict, List, Optional, Tuple, Union
from uuid import UUID

import numpy
from sentence_transformers import SentenceTransformer

from norvelta.middleware.embedding import EmbeddingInterface, SentenceTransformerEmbedding
from norvelta.middleware.embedding import dense_encoder
from norvelta.middleware.vectordb import VectorDBInterface


def embed(document: str, catalogue_id: UUID) -> List[int]:
    embedder = SentenceTransformerEmbedding("all-MiniLM-L6-v2")
    by_id: dense_encoder.SentenceTransformerEmbedding = SentenceTransformerEmbedding(
        catalogue_id, model_config=None, device=None)
    texts, counts, offsets = embedder.chunk_text(
        document, usecase=None, max_length=128, overlap=8, preamble_text="Title <<< ")
    first: str = texts[0]
    rows: Dict[str, List[Any]] = embedder(
        [{"text": document, "preamble": "Title <<< Section "}],
        preamble_separator="<<<", return_text=True, autofields=["offset"])
    embedder({"text": [document]}, model_name=None, usecase="qa", mode="key")
    vectors: List[Any] = embedder.embed_chunks(texts, batch_size=16)
    embedder.embed_chunks(texts, batch_size=numpy.int64(16))
    query: Any = embedder.generate_embedding("What is it?", mode="query")
    instruction: str = embedder.instructions("qa", mode="passage")
    model: SentenceTransformer = embedder.model
    embedder.model = model
    embedder.model = object()  # a stand-in model
    tokenizer: Any = embedder.tokenizer
    limit: Optional[int] = embedder.max_sequence
    log: logging.Logger = embedder.logger
    table: Dict[str, Dict[str, str]] = embedder.INSTRUCTIONS
    if embedder.device is not None:
        kind: str = embedder.device.type
    embedder.reset_model()
    return counts + offsets


class Memory(VectorDBInterface):
    def __init__(self, host: str = "localhost", port: int = 19530,
                 username: Optional[str] = None, password: Optional[str] = None,
                 embedder: Any = None) -> None:
        self.rows: Dict[str, List[Any]] = {}

    def connect(self) -> None:
        pass

    def insert(self, vector: Any, metadata: List[Tuple[Any, ...]], collection: str) -> None:
        self.rows.setdefault(collection, []).append(vector)

    def insert_batch(self, vectors: List[Any], metadata: List[Dict[str, Any]],
                     collection_name: str) -> None:
        self.rows.setdefault(collection_name, []).extend(vectors)

    def drop_schema(self, collection_name: str) -> bool:
        return self.rows.pop(collection_name, None) is not None

    def add_schema(self, collection_name: str, dims: int,
                   fieldlist: Optional[List[Tuple[Any, ...]]] = None,
                   index_params: Optional[Dict[str, Any]] = None) -> None:
        self.rows[collection_name] = []

    def search_vector(self, collection_name: str, vectors: Union[str, List[str]],
                      anns_field: str = "embedding", param: Optional[Dict[str, Any]] = None,
                      limit: int = 100, **kwargs: Any) -> Any:
        return self.rows[collection_name][:limit]


class Fixed(EmbeddingInterface):
    def __init__(self, model: str = "fixed", device: Optional[str] = None) -> None:
        self.model = model

    def chunk_text(self, text: str, max_length: int = 510, overlap: int = 32,
                   preamble_text: str = "", tokenizer: Any = None,
                   model: Any = None) -> Tuple[List[str], List[int]]:
        return [text], [len(text)]

    def embed_chunks(self, text_chunks: List[str], model: Any = None,
                     batch_size: Any = 64) -> List[Any]:
        return [[0.0] for _ in text_chunks]

    def generate_embedding(self, text: str, model: Any = None) -> Any:
        return [0.0]

    def reset_model(self) -> None:
        pass

    def __call__(self, batch: Dict[str, List[Any]],
                 model_name: Optional[str] = None) -> Dict[str, List[Any]]:
        return {"embeddings": self.embed_chunks(batch["text"])}

    def detect_torch_device(self) -> Optional[str]:
        return None


def store(embedder: EmbeddingInterface) -> bool:
    db = Memory(embedder=embedder)
    db.connect()
    db.add_schema("docs", 384)
    db.add_schema("docs", 384, fieldlist=[("text", str)], index_params={"metric": "IP"})
    db.insert([0.0], [("text", "a")], "docs")
    db.insert_batch([[0.0]], [{"text": "a"}], "docs")
    db.search_vector("docs", ["a"], limit=5, consistency="strong")
    chunks, sizes = embedder.chunk_text("a text", preamble_text="")
    return db.drop_schema("docs")


store(Fixed())
'''

# One misuse a line, and the error mypy must report for it.
MISUSES = [
    ("SentenceTransformerEmbedding(3)", "arg-type"),
    ("embedder.chunk_text(None)", "arg-type"),
    ('embedder.chunk_text("t", max_length="510")', "arg-type"),
    ('texts, counts = embedder.chunk_text("t")', "misc"),
    ('embedder({"text": []}, modes="key")', "call-arg"),
    ("embedder.generate_embedding()", "call-arg"),
    ("number: int = embedder.instructions()", "assignment"),
    ("embedder.tokenizer = None", "misc"),
    ("length: str = embedder.model.get_max_seq_length()", "assignment"),
    ('embedder.opcount = "0"', "assignment"),
    ("embedder.device.type", "union-attr"),
    ("embedder.device is not None and embedder.device.no_such_field", "attr-defined"),
    ("EmbeddingInterface()", "abstract"),
    ('a, b, c = contract.chunk_text("t")', "misc"),
    ('contract({"text": []}, model_name=3)', "arg-type"),
    ("store.insert(None, [])", "call-arg"),
    ('store.add_schema("c", "3")', "arg-type"),
    ('found: str = store.drop_schema("c")', "assignment"),
    ('store.search_vector("c", 3)', "arg-type"),
]

MISUSE_HEADER = '''
from norvelta.middleware.embedding import EmbeddingInterface, SentenceTransformerEmbedding
from norvelta.middleware.vectordb import VectorDBInterface


def misuse(embedder: SentenceTransformerEmbedding, contract: EmbeddingInterface,
           store: VectorDBInterface) -> None:
'''


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """{(file stem, line): [error codes]} of one strict mypy run over the
    correct use and the misuses."""
    folder = tmp_path_factory.mktemp("typed_callers")
    (folder / "correct_use.py").write_text(CORRECT_USE)
    body = "".join(f"    {line}\n" for line, _ in MISUSES)
    (folder / "misuse.py").write_text(MISUSE_HEADER + body)
    # The analysis of torch and sentence-transformers takes half a minute;
    # kept between runs beside the other build products. mypy runs as a
    # process of its own: in this one (mypy.api) that analysis would stay
    # alive to the end, and tearing it down costs another half minute.
    cache = ROOT / "build" / "mypy-cache"
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(cache),
         "--no-error-summary", str(folder / "correct_use.py"), str(folder / "misuse.py")],
        capture_output=True, text=True)
    out = result.stdout
    assert result.returncode in (0, 1) and not result.stderr, out + result.stderr
    errors = {}
    for line in out.splitlines():
        if ": note: " in line:
            continue
        found = re.match(r".*[/\\](\w+)\.py:(\d+): error: .*\[([\w-]+)\]$", line)
        assert found, line
        errors.setdefault((found[1], int(found[2])), []).append(found[3])
    return errors, out


def test_typed_caller_passes(mypy_errors):
    errors, out = mypy_errors
    assert [key for key in errors if key[0] == "correct_use"] == [], out


MISUSE_FIRST_LINE = MISUSE_HEADER.count("\n") + 1


@pytest.mark.parametrize("index, code", [(i, code) for i, (_, code) in enumerate(MISUSES)],
                         ids=[line for line, _ in MISUSES])
def test_typed_misuse_is_reported(mypy_errors, index, code):
    errors, out = mypy_errors
    assert errors.get(("misuse", MISUSE_FIRST_LINE + index)) == [code], out

