"""Module start-up: one interpreter per process, one module object, one
execution of the module body."""

import ctypes
import importlib
import importlib.util
import os
import subprocess
import sys
import textwrap
import types
import warnings

import pytest

MODULES = [
    "norvelta.middleware.embedding.encoder_base",
    "norvelta.middleware.vectordb.store_base",
    "norvelta.middleware.embedding.dense_encoder",
]


def load(name):
    if name.endswith("dense_encoder"):
        # Not built for the contracts-only interpreter.
        pytest.importorskip("torch")
    return importlib.import_module(name)


@pytest.mark.parametrize("name", MODULES)
def test_second_import_gives_the_same_module(name):
    module = load(name)
    spec = importlib.util.find_spec(name)
    again = importlib.util.module_from_spec(spec)
    assert again is module
    spec.loader.exec_module(again)
    del sys.modules[name]
    try:
        assert importlib.import_module(name) is module
    finally:
        sys.modules[name] = module


@pytest.mark.parametrize("name", MODULES)
def test_body_runs_once_per_process(name):
    module = load(name)
    short = name.rsplit(".", 1)[1]
    lib = ctypes.PyDLL(module.__file__)
    init = getattr(lib, "PyInit_" + short)
    init.restype = ctypes.c_void_p
    definition = init()
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    other = types.ModuleType(name)
    with pytest.raises(RuntimeError) as info:
        exec_def(other, definition)
    assert str(info.value) == (f"Module '{short}' has already been imported. "
                               "Re-initialisation is not supported.")


OWN_REFUSAL = ("Interpreter change detected - this module can only be loaded into "
               "one interpreter per process.")


def new_interpreter(config):
    """A second interpreter of the named configuration ("isolated" or
    "legacy"), and the module that runs code in it."""
    if sys.version_info >= (3, 13):
        import _interpreters
        return _interpreters, _interpreters.create(config)
    interpreters = pytest.importorskip("_xxsubinterpreters")
    if sys.version_info >= (3, 12):
        return interpreters, interpreters.create(isolated=config == "isolated")
    # Before 3.12 every second interpreter leaves extension modules to decide.
    return interpreters, interpreters.create()


def expected_refusal(name, config):
    if config == "isolated" and sys.version_info >= (3, 12):
        # The interpreter refuses the module itself: it declares no support
        # for several interpreters.
        return f"module {name} does not support loading in subinterpreters"
    return OWN_REFUSAL


@pytest.mark.parametrize("config", ["isolated", "legacy"])
@pytest.mark.parametrize("name", MODULES)
def test_subinterpreter_is_refused(name, config):
    load(name)
    # The outcome comes back through a pipe: how a failed script reports
    # differs between the versions' interpreter modules.
    read_end, write_end = os.pipe()
    script = textwrap.dedent(f"""
        import os
        try:
            import {name}
        except BaseException as e:
            outcome = f"{{type(e).__name__}}: {{e}}"
        else:
            outcome = "imported"
        os.write({write_end}, outcome.encode())
    """)
    interpreters, interp = new_interpreter(config)
    try:
        interpreters.run_string(interp, script)
    finally:
        interpreters.destroy(interp)
        os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        outcome = pipe.read().decode()
    assert outcome == "ImportError: " + expected_refusal(name, config)


# A compiled function of each module's class, read through the class, and
# the arguments it is called with.
CALLS = {
    MODULES[0]: ("EmbeddingInterface.reset_model", "(None)"),
    MODULES[1]: ("VectorDBInterface.connect", "(None)"),
    MODULES[2]: ("SentenceTransformerEmbedding._get_preamble_prefix", "(None, 'a<b', '<')"),
}


@pytest.mark.parametrize("read", ["call", "signature"])
@pytest.mark.parametrize("name", MODULES)
def test_first_error_of_a_process_at_the_recursion_limit(name, read):
    # The first error that a fresh process drops is the recursion guard's,
    # at the limit: nothing the object layer sets up on first use may be
    # left to that moment.
    module = load(name)
    function, arguments = CALLS[name]
    expression = function + (arguments if read == "call" else ".__signature__")
    code = textwrap.dedent(f"""
        import sys
        from {name} import *
        def deep(n):
            return {expression} if n == 0 else deep(n - 1)
        for n in range(sys.getrecursionlimit(), 0, -1):
            try:
                result = deep(n)
                break
            except RecursionError:
                pass
        print(repr(result))
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    expected = repr(eval(expression, vars(module))) + "\n"
    assert (run.returncode, run.stdout) == (0, expected), run.stderr[-2000:]


@pytest.mark.parametrize("name", MODULES[:2])
def test_import_is_quiet(name):
    # No warning for the version the module was built for, no torch pulled in.
    code = textwrap.dedent(f"""
        import sys, warnings, logging
        warnings.simplefilter("error")
        import {name}
        import norvelta.middleware.embedding
        assert "torch" not in sys.modules, "torch imported"
        assert not logging.getLogger("norvelta.middleware.embedding.dense_encoder").handlers
    """)
    subprocess.run([sys.executable, "-c", code], check=True)


def test_embedding_package_defers_torch():
    code = textwrap.dedent("""
        import sys
        import norvelta.middleware.embedding as pkg
        from norvelta.middleware.embedding import EmbeddingInterface
        assert "torch" not in sys.modules
        try:
            pkg.Nothing
        except AttributeError:
            pass
        else:
            raise AssertionError("unknown name resolved")
    """)
    subprocess.run([sys.executable, "-c", code], check=True)
