"""The function objects under hostile use: loops through the compiled
accessors, daemon threads at exit, pickling and copying, first reads from
many threads at once, and code run with builtins of its own."""

import builtins
import copy
import functools
import pickle
import subprocess
import sys
import textwrap
import types
import uuid
from pathlib import Path

import pytest

from norvelta.middleware.embedding import dense_encoder
from norvelta.middleware.embedding.dense_encoder import SentenceTransformerEmbedding as S
from norvelta.middleware.embedding.encoder_base import EmbeddingInterface
from norvelta.middleware.vectordb.store_base import VectorDBInterface
from resource_fixtures import SkewedTokenizer, tiny_embedder
from tokenizer_factory import wordpiece

pytestmark = pytest.mark.filterwarnings("ignore:The 'warn' method is deprecated")


def run_to_the_end(*parts, args=(), times=1):
    """Runs the dedented `parts` in `times` fresh interpreters at once; each
    must reach their end and exit with status 0."""
    code = "".join(textwrap.dedent(part) for part in parts) + '\nprint("done")\n'
    runs = [subprocess.Popen([sys.executable, "-c", code, *args], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(times)]
    for run in runs:
        out, err = run.communicate(timeout=300)
        assert (run.returncode, out[-5:]) == (0, "done\n"), err[-2000:]


# --- unbounded recursion ----------------------------------------------------

def own_model():
    embedder = S("none")
    embedder.model = embedder
    return lambda: embedder.tokenizer


def each_others_model():
    first, second = S("none"), S("none")
    first.model, second.model = second, first
    return lambda: first.tokenizer


def model_property_as_model():
    class Looping(S):
        _model = S.model  # the getter and the setter read and write themselves

    return lambda: Looping("none")


def python_depth(n):
    return 0 if n == 0 else 1 + python_depth(n - 1)


@pytest.mark.parametrize("build", [own_model, each_others_model, model_property_as_model])
def test_accessor_loop_raises_recursion_error(build):
    run = build()
    for _ in range(3):
        with pytest.raises(RecursionError):
            run()
    # Every level taken was given back: the depth is there again.
    depth = sys.getrecursionlimit() // 2
    assert python_depth(depth) == depth


# --- daemon threads at exit ---------------------------------------------------

# An embedder with a tokenizer and a model written in Python, and a long
# text for it.
PYTHON_MODEL = """
    import sys
    import numpy as np
    from norvelta.middleware.embedding.dense_encoder import SentenceTransformerEmbedding

    class Row:
        def __init__(self, ids):
            self.ids = ids
        def numpy(self):
            return np.array(self.ids, dtype=np.int64)
        def __len__(self):
            return len(self.ids)

    class Encoding:
        def __init__(self, ids):
            self.ids = ids
        def to(self, dtype):
            return self
        def __getitem__(self, i):
            return Row(self.ids)

    class WordTokenizer:
        all_special_ids = [0, 1]
        def __init__(self):
            self.vocab = {}
        def encode(self, text, add_special_tokens=True, return_tensors=None):
            ids = [self.vocab.setdefault(w, len(self.vocab) + 2) for w in text.split()]
            return Encoding([0] + ids + [1] if add_special_tokens else ids)
        def decode(self, ids, **kwargs):
            return " ".join(str(i) for i in ids)

    class Model:
        tokenizer = WordTokenizer()
        def encode(self, texts, **kwargs):
            return [[float(len(t))] * 4 for t in texts]

    embedder = SentenceTransformerEmbedding("none")
    embedder.model = Model()
    text = " ".join(f"w{i % 50}" for i in range(3000))
"""

# Three daemon threads call the operation over and over, so each is inside a
# call, running Python code, when the main thread returns and the
# interpreter ends them.
DAEMONS = """
    import threading
    operation = {
        "chunk_text": lambda: embedder.chunk_text(text, max_length=64, overlap=4),
        "embed_chunks": lambda: embedder.embed_chunks(text.split(), None, 7),
    }[sys.argv[1]]
    started = threading.Barrier(4)

    def work():
        operation()
        started.wait()
        while True:
            operation()

    for _ in range(3):
        threading.Thread(target=work, daemon=True).start()
    started.wait()
"""


@pytest.mark.parametrize("operation", ["chunk_text", "embed_chunks"])
def test_exit_with_daemon_threads_inside_calls(operation):
    run_to_the_end(PYTHON_MODEL, DAEMONS, args=[operation], times=3)


# --- pickling and copying -------------------------------------------------------

FUNCTIONS = [S.__call__, S.chunk_text, S.instructions, S.__init__,
             EmbeddingInterface.chunk_text, VectorDBInterface.connect]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__qualname__)
def test_functions_pickle_by_name(function, protocol):
    assert pickle.loads(pickle.dumps(function, protocol)) is function


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_partial_of_an_operation_round_trips(protocol):
    embedder = S("none")
    restored = pickle.loads(pickle.dumps(functools.partial(S.__call__, embedder), protocol))
    assert restored.func is S.__call__
    assert type(restored.args[0]) is S
    assert restored.args[0].default_usecase == "qa"


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__qualname__)
def test_copies_are_the_function_itself(function, copier):
    assert copier(function) is function
    assert copier({"operation": function})["operation"] is function


# --- first reads from many threads -----------------------------------------------

# Eight threads pass a barrier and read every signature for the first time
# together. Building one runs Python code, so they interleave: often with the
# short switch interval, and at every collection (one on nearly every
# allocation), which lets the other threads run.
FIRST_SIGNATURES = """
    import gc, inspect, sys, threading, time
    from norvelta.middleware.embedding.encoder_base import EmbeddingInterface
    from norvelta.middleware.vectordb.store_base import VectorDBInterface

    functions = [f for cls in (EmbeddingInterface, VectorDBInterface)
                 for f in vars(cls).values() if type(f).__name__ == "compiled_function"]
    assert len(functions) > 10
    before = {id(o) for o in gc.get_objects() if type(o) is inspect.Signature}

    def let_others_run(phase, info):
        if phase == "start" and threading.current_thread() is not threading.main_thread():
            time.sleep(0.0005)

    seen = []
    barrier = threading.Barrier(8)

    def read():
        barrier.wait()
        seen.extend((f, f.__signature__) for f in functions)

    sys.setswitchinterval(1e-6)
    gc.callbacks.append(let_others_run)
    gc.set_threshold(1)
    threads = [threading.Thread(target=read) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    gc.set_threshold(700)
    gc.callbacks.remove(let_others_run)

    held = {id(f.__signature__) for f in functions}
    gc.collect()
    orphans = [o for o in gc.get_objects() if type(o) is inspect.Signature
               and id(o) not in held and id(o) not in before]
    assert not orphans, f"{len(orphans)} signatures that no function holds"
    assert all(signature is f.__signature__ for f, signature in seen)
"""


def test_concurrent_first_signatures_leave_nothing_behind():
    run_to_the_end(FIRST_SIGNATURES)


# --- builtins of the function's module ---------------------------------------------

def replaced(*args, **kwargs):
    raise AssertionError("the caller's builtin was used")


def as_module(namespace):
    module = types.ModuleType("sandbox_builtins")
    module.__dict__.update(namespace)
    return module


@pytest.fixture
def catalogue():
    from norvelta.services.models.services import ModelService

    ModelService.reset()
    yield ModelService
    ModelService.reset()


@pytest.fixture
def dump_path(monkeypatch):
    """The path of the next mismatch dump, removed afterwards."""
    name = uuid.uuid4()
    monkeypatch.setattr(dense_encoder, "uuid", types.SimpleNamespace(uuid4=lambda: name))
    path = Path(f"/tmp/mismatched_tokens_{name}.txt")
    yield path
    path.unlink(missing_ok=True)


def embed_three(request):
    embedder = tiny_embedder(wordpiece(["a"]))
    return "result = len(embedder.embed_chunks(['a', 'bb', 'ccc'], None, 2))", {
        "embedder": embedder}, 3


def construct_from_catalogue(request):
    model_id = uuid.uuid4()
    request.getfixturevalue("catalogue").add_model(model_id, "none")
    return "result = S(model_id).model_name", {"S": S, "model_id": model_id}, "none"


def write_mismatch_dump(request):
    path = request.getfixturevalue("dump_path")
    words = [f"w{i}" for i in range(120)]
    text = " ".join(words)
    real = wordpiece(words)
    code = ("embedder.chunk_text(text, max_length=40, overlap=6, tokenizer=tokenizer)\n"
            "result = path.read_text().startswith('AUTO_CHUNK\\n')")
    return code, {"embedder": tiny_embedder(real), "text": text, "path": path,
                  "tokenizer": SkewedTokenizer(real, "end", text=text)}, True


@pytest.mark.parametrize("wrap", [dict, as_module], ids=["dict", "module"])
@pytest.mark.parametrize("name, case", [("range", embed_three),
                                        ("__import__", construct_from_catalogue),
                                        ("__import__", write_mismatch_dump)])
def test_callers_builtins_do_not_reach_the_operations(request, name, case, wrap):
    code, namespace, expected = case(request)
    namespace["__builtins__"] = wrap({**vars(builtins), name: replaced})
    exec(code, namespace)
    assert namespace["result"] == expected


# What a process does once, on its first use of an operation, with the
# caller's builtins refusing every import.
FIRST_USES = {
    "chunk_text": (PYTHON_MODEL, "embedder.chunk_text(text, max_length=64, overlap=4)",
                   "embedder.chunk_text(text, max_length=64, overlap=4)"),
    "signature": ("from norvelta.middleware.vectordb.store_base import VectorDBInterface\n",
                  "VectorDBInterface.insert.__signature__",
                  repr("(self, vector: 'Any', metadata: 'List[Tuple]', collection: 'str') -> 'None'")),
}


@pytest.mark.parametrize("use", FIRST_USES)
def test_first_use_in_a_process_takes_no_import_of_the_caller(use):
    setup, expression, expected = FIRST_USES[use]
    run_to_the_end(setup, f"""
        import builtins

        def refuse(*args, **kwargs):
            raise ImportError("this code imports nothing")

        sandbox = {{**globals(), "__builtins__": {{**vars(builtins), "__import__": refuse}}}}
        exec("result = " + {expression!r}, sandbox)
        assert str(sandbox["result"]) == str({expected}), sandbox["result"]
    """)


@pytest.mark.parametrize("wrap", [dict, as_module], ids=["dict", "module"])
def test_module_builtins_are_the_operations_builtins(monkeypatch, wrap):
    ranges = []

    def recording_range(*args):
        ranges.append(args)
        return range(*args)

    monkeypatch.setattr(dense_encoder, "__builtins__",
                        wrap({**vars(builtins), "range": recording_range}), raising=False)
    embedder = tiny_embedder(wordpiece(["a"]))
    assert len(embedder.embed_chunks(["a", "bb", "ccc"], None, 2)) == 3
    assert ranges == [(0, 3, 2)]
