"""The embedder and vector-database contracts: abstract classes whose
operations bind and test their arguments and return None."""

import abc
import inspect
import sys

import pytest

from norvelta.middleware.embedding.encoder_base import EmbeddingInterface
from norvelta.middleware.vectordb.store_base import VectorDBInterface

EMBEDDER_OPS = ["__init__", "chunk_text", "embed_chunks", "generate_embedding",
                "reset_model", "__call__", "detect_torch_device"]
STORE_OPS = ["__init__", "connect", "insert", "insert_batch", "drop_schema",
             "add_schema", "search_vector"]


def concrete(base, ops):
    """A subclass overriding every operation by delegating to the contract."""
    namespace = {}
    for name in ops:
        def override(self, *args, __name=name, **kwargs):
            return getattr(base, __name)(self, *args, **kwargs)
        namespace[name] = override
    return type("Concrete" + base.__name__, (base,), namespace)


@pytest.fixture(scope="module")
def embedder():
    return concrete(EmbeddingInterface, EMBEDDER_OPS)()


@pytest.fixture(scope="module")
def store():
    return concrete(VectorDBInterface, STORE_OPS)()


@pytest.mark.parametrize("cls, ops, module, names", [
    (EmbeddingInterface, EMBEDDER_OPS, "norvelta.middleware.embedding.encoder_base",
     ["ABC", "abstractmethod", "Any", "List", "Tuple", "Optional", "Dict", "EmbeddingInterface"]),
    (VectorDBInterface, STORE_OPS, "norvelta.middleware.vectordb.store_base",
     ["ABC", "abstractmethod", "Any", "Dict", "List", "Tuple", "Union", "VectorDBInterface"]),
])
def test_class_shape(cls, ops, module, names):
    assert cls.__bases__ == (abc.ABC,)
    assert type(cls) is abc.ABCMeta
    assert cls.__module__ == module and cls.__qualname__ == cls.__name__
    assert cls.__doc__ is None
    own = [k for k in vars(cls) if k not in ("__module__", "__qualname__", "__doc__",
                                              "__abstractmethods__", "_abc_impl",
                                              "__dict__", "__weakref__")]
    assert own == ops
    assert cls.__abstractmethods__ == frozenset(ops)
    globals_ = vars(__import__(module, fromlist=["x"]))
    assert [k for k in globals_ if not k.startswith("__")] == names
    for name in ops:
        fn = vars(cls)[name]
        assert fn.__name__ == name and fn.__qualname__ == f"{cls.__name__}.{name}"
        assert fn.__module__ == module and fn.__globals__ is globals_
        assert fn.__isabstractmethod__ is True and fn.__kwdefaults__ is None
        # Every annotation is a text that resolves against the module.
        for text in fn.__annotations__.values():
            assert isinstance(text, str)
            eval(text, globals_)


@pytest.mark.parametrize("cls, missing", [
    (EmbeddingInterface, None), (EmbeddingInterface, "__init__"),
    (VectorDBInterface, None), (VectorDBInterface, "connect"),
])
def test_abstract_instantiation(cls, missing):
    if missing is None:
        sub = cls
    else:
        ops = EMBEDDER_OPS if cls is EmbeddingInterface else STORE_OPS
        sub = concrete(cls, [o for o in ops if o != missing])
    with pytest.raises(TypeError, match="abstract"):
        sub()


def test_embedder_is_not_registered():
    dense = pytest.importorskip("norvelta.middleware.embedding.dense_encoder")
    assert not issubclass(dense.SentenceTransformerEmbedding, EmbeddingInterface)


INTROSPECTION = [
    (EmbeddingInterface.__init__, ("sentence-transformers/bge-large-en-v1.5", None),
     {"model": "str", "device": "str"}, "Initialize the embedding interface."),
    (EmbeddingInterface.chunk_text, (510, 32, "", None, None),
     {"text": "str", "max_length": "int", "overlap": "int", "preamble_text": "str",
      "tokenizer": "Any", "model": "Any", "return": "Tuple[List[str], List[int]]"},
     "Chunk the text into smaller pieces for processing."),
    (EmbeddingInterface.embed_chunks, (None, 64),
     {"text_chunks": "List[str]", "model": "Any", "return": "List[Any]"},
     "Embed the chunks of text using the model."),
    (EmbeddingInterface.generate_embedding, (None,),
     {"text": "str", "model": "Any", "return": "Any"}, "Generate an embedding for a given text."),
    (EmbeddingInterface.reset_model, None, {"return": "None"},
     "Reset the model for memory management."),
    (EmbeddingInterface.__call__, (None,),
     {"batch": "Dict[str, List[Any]]", "model_name": "Optional[str]",
      "return": "Dict[str, List[Any]]"},
     "Call the embedding interface with a batch of data."),
    (EmbeddingInterface.detect_torch_device, None, {"return": "Optional[str]"},
     "Detect the torch device for processing."),
    (VectorDBInterface.__init__, ("localhost", 19530, None, None, None),
     {"host": "str", "port": "int", "username": "str", "password": "str", "embedder": "Any"}, None),
    (VectorDBInterface.connect, None, {"return": "None"}, None),
    (VectorDBInterface.insert, None,
     {"vector": "Any", "metadata": "List[Tuple]", "collection": "str", "return": "None"}, None),
    (VectorDBInterface.insert_batch, None,
     {"vectors": "List[Any]", "metadata": "List[Dict[str, Any]]", "collection_name": "str",
      "return": "None"}, None),
    (VectorDBInterface.drop_schema, None, {"collection_name": "str", "return": "bool"}, None),
    (VectorDBInterface.add_schema, (None, None),
     {"collection_name": "str", "dims": "int", "fieldlist": "List[Tuple]",
      "index_params": "dict", "return": "None"}, None),
    (VectorDBInterface.search_vector, ("embedding", None, 100),
     {"collection_name": "str", "vectors": "Union[str, List[str]]", "anns_field": "str",
      "param": "dict", "limit": "int", "return": "Any"}, None),
]


@pytest.mark.parametrize("fn, defaults, annotations, sentence", INTROSPECTION,
                         ids=lambda v: getattr(v, "__qualname__", None))
def test_introspection(fn, defaults, annotations, sentence):
    assert fn.__defaults__ == defaults
    assert fn.__defaults__ is fn.__defaults__
    assert fn.__annotations__ == annotations
    assert list(fn.__annotations__) == list(annotations)
    expected_doc = None if sentence is None else f"\n        {sentence}\n        "
    assert fn.__doc__ == expected_doc
    # Signatures show parameters, defaults and annotations as users expect.
    sig = inspect.signature(fn)
    assert list(sig.parameters)[0] == "self"
    shown = [p.default for p in sig.parameters.values()
             if p.default is not inspect.Parameter.empty]
    assert tuple(shown) == (defaults or ())
    assert sig.return_annotation == annotations.get("return", inspect.Signature.empty)


def test_signature_and_help_of_bound_method(embedder, store):
    bound = VectorDBInterface.search_vector.__get__(store)
    assert str(inspect.signature(bound)) == (
        "(collection_name: 'str', vectors: 'Union[str, List[str]]', "
        "anns_field: 'str' = 'embedding', param: 'dict' = None, limit: 'int' = 100, "
        "**kwargs) -> 'Any'")
    text = inspect.getdoc(EmbeddingInterface.chunk_text)
    assert text == "Chunk the text into smaller pieces for processing."
    import pydoc
    rendered = pydoc.render_doc(EmbeddingInterface.chunk_text, renderer=pydoc.plaintext)
    if sys.version_info >= (3, 13):
        # From 3.13 on help() puts a long signature one parameter a line.
        shown = "\nchunk_text(\n    self,\n    text: 'str',\n    max_length: 'int' = 510,\n"
    else:
        shown = "\nchunk_text(self, text: 'str', max_length: 'int' = 510, overlap: 'int' = 32,"
    assert shown in rendered


def call(obj, cls, name, *args, **kwargs):
    return getattr(cls, name)(obj, *args, **kwargs)


ACCEPTED = [
    ("__init__", (), {}), ("__init__", ("m",), {"device": None}), ("__init__", ("m", "cpu"), {}),
    ("chunk_text", ("text",), {}), ("chunk_text", ("t", 5, 0, "p", object(), object()), {}),
    ("embed_chunks", ([1, None],), {"batch_size": "big"}),
    ("generate_embedding", ("t",), {"model": 3}),
    ("reset_model", (), {}), ("detect_torch_device", (), {}),
    ("__call__", ({"text": []},), {}), ("__call__", ({},), {"model_name": "m"}),
    ("__call__", ({},), {"model_name": None}),
]


@pytest.mark.parametrize("name, args, kwargs", ACCEPTED)
def test_embedder_contract_accepts_and_returns_none(embedder, name, args, kwargs):
    assert call(embedder, EmbeddingInterface, name, *args, **kwargs) is None


class Text(str):
    pass


REFUSED = [
    ("chunk_text", (), {}, "chunk_text() takes at least 2 positional arguments (1 given)"),
    ("chunk_text", ("t",), {"usecase": "qa"},
     "chunk_text() got an unexpected keyword argument 'usecase'"),
    ("chunk_text", ("t",), {"text": "u"},
     "chunk_text() got multiple values for keyword argument 'text'"),
    ("chunk_text", (), {"max_length": 20},
     "chunk_text() takes at least 2 positional arguments (1 given)"),
    ("chunk_text", ("t", 1, 2, "p", None, None, None),
     "chunk_text() takes at most 7 positional arguments (8 given)"),
    ("chunk_text", ("t", True), {},
     "Argument 'max_length' has incorrect type (expected int, got bool)"),
    ("chunk_text", (None,), {}, "Argument 'text' has incorrect type (expected str, got NoneType)"),
    ("chunk_text", (Text("t"),), {}, "Argument 'text' has incorrect type (expected str, got Text)"),
    ("chunk_text", ("t",), {"preamble_text": None},
     "Argument 'preamble_text' has incorrect type (expected str, got NoneType)"),
    ("embed_chunks", (("a",),), {},
     "Argument 'text_chunks' has incorrect type (expected list, got tuple)"),
    ("reset_model", (1,), {}, "reset_model() takes exactly 1 positional argument (2 given)"),
    ("__call__", ([{"text": "a"}],), {},
     "Argument 'batch' has incorrect type (expected dict, got list)"),
    ("__init__", (None,), {}, "Argument 'model' has incorrect type (expected str, got NoneType)"),
    ("generate_embedding", (), {"model": None},
     "generate_embedding() takes at least 2 positional arguments (1 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, message", [r if len(r) == 4 else (r[0], r[1], {}, r[2])
                                                        for r in REFUSED])
def test_embedder_contract_refusals(embedder, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(embedder, EmbeddingInterface, name, *args, **kwargs)
    assert str(info.value) == message


def test_arity_counts_the_instance_through_an_instance(embedder):
    with pytest.raises(TypeError) as info:
        embedder.chunk_text()
    assert str(info.value) == "chunk_text() takes at least 2 positional arguments (1 given)"


STORE_ACCEPTED = [
    ("__init__", (), {}), ("__init__", ("h", 1, None, None, object()), {}),
    ("connect", (), {}),
    ("insert", (None, [], "c"), {}), ("insert_batch", ([], [], "c"), {}),
    ("drop_schema", ("c",), {}),
    ("add_schema", ("c", 3), {}), ("add_schema", ("c", 3, None, None), {}),
    ("add_schema", ("c", 3, [("a", 1)], {"k": 1}), {}),
    ("search_vector", ("c", "v"), {}),
    ("search_vector", ("c", ["v"], "f", {"p": 1}, 5), {"consistency": "strong", "x": 1}),
]


@pytest.mark.parametrize("name, args, kwargs", STORE_ACCEPTED)
def test_store_contract_accepts_and_returns_none(store, name, args, kwargs):
    assert call(store, VectorDBInterface, name, *args, **kwargs) is None


STORE_REFUSED = [
    ("__init__", (), {"port": "1"}, "Argument 'port' has incorrect type (expected int, got str)"),
    ("__init__", (), {"port": True}, "Argument 'port' has incorrect type (expected int, got bool)"),
    ("__init__", (None,), {}, "Argument 'host' has incorrect type (expected str, got NoneType)"),
    ("insert", (None, []), {}, "insert() takes exactly 4 positional arguments (3 given)"),
    ("insert", (None, (), "c"), {},
     "Argument 'metadata' has incorrect type (expected list, got tuple)"),
    ("insert_batch", ((), (), "c"), {},
     "Argument 'vectors' has incorrect type (expected list, got tuple)"),
    ("insert_batch", ([], []), {}, "insert_batch() takes exactly 4 positional arguments (3 given)"),
    ("insert_batch", (), {"vectors": [], "collection_name": "c"},
     "insert_batch() takes exactly 4 positional arguments (2 given)"),
    ("add_schema", ("c", 1.5), {}, "Argument 'dims' has incorrect type (expected int, got float)"),
    ("add_schema", ("c", 1, ()), {},
     "Argument 'fieldlist' has incorrect type (expected list, got tuple)"),
    ("search_vector", ("c", "v", "f", None, 5, 6), {},
     "search_vector() takes at most 6 positional arguments (7 given)"),
    ("search_vector", ("c", "v"), {"limit": "5"},
     "Argument 'limit' has incorrect type (expected int, got str)"),
    ("search_vector", ("c", "v"), {"collection_name": "d"},
     "search_vector() got multiple values for keyword argument 'collection_name'"),
    ("connect", (1,), {}, "connect() takes exactly 1 positional argument (2 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, message", STORE_REFUSED)
def test_store_contract_refusals(store, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call(store, VectorDBInterface, name, *args, **kwargs)
    assert str(info.value) == message


def test_contract_functions_bind_like_methods(store):
    bound = VectorDBInterface.connect.__get__(store, type(store))
    assert bound.__self__ is store and bound.__func__ is VectorDBInterface.connect
    assert bound() is None
    assert VectorDBInterface.connect.__get__(None, VectorDBInterface) is VectorDBInterface.connect


def test_search_vector_kwargs_are_a_new_dict_every_call(store):
    marker = {"k": 1}
    before = sys.getrefcount(marker)
    for _ in range(100):
        VectorDBInterface.search_vector(store, "c", "v", extra=marker)
    assert sys.getrefcount(marker) == before
