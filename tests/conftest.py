import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
# The platform's model-catalogue service is outside this library; the tests
# bring an in-memory stand-in as another portion of the namespace package.
sys.path.insert(0, str(TESTS / "platform"))
sys.path.insert(0, str(TESTS))

# Real models come from the model hub by name, as a user gets them (the
# environment's HF_HUB_* settings apply unchanged).
MINILM = "sentence-transformers/all-MiniLM-L6-v2"  # 256 tokens
E5 = "intfloat/e5-small-v2"  # 512 tokens


def fetch(name):
    """The model's folder in the hub cache, downloaded once. A hub that
    cannot be reached fails the test that needs it, naming the model."""
    from huggingface_hub import snapshot_download

    try:
        return snapshot_download(name)
    except Exception as error:  # noqa: BLE001 - any failure is reported the same way
        pytest.fail(f"model {name} could not be fetched from the hub: "
                    f"{type(error).__name__}: {error}", pytrace=False)


@pytest.fixture(scope="session")
def minilm():
    """The small real model's hub name, its files already in the cache."""
    fetch(MINILM)
    return MINILM


@pytest.fixture(scope="session")
def minilm_folder():
    """The same model as a local folder."""
    return fetch(MINILM)


@pytest.fixture(scope="session")
def e5():
    fetch(E5)
    return E5


@pytest.fixture(autouse=True)
def _no_debug_env(monkeypatch):
    # Each test starts from a process without the debug switch.
    monkeypatch.delenv("NORVELTA_DEBUG_MODE", raising=False)


def load_embedder(name):
    from norvelta.middleware.embedding.dense_encoder import SentenceTransformerEmbedding

    embedder = SentenceTransformerEmbedding(name)
    embedder.model  # load once for the module
    return embedder


@pytest.fixture(scope="module")
def real_embedder(minilm):
    """An embedder with the real model loaded, shared by a test module."""
    return load_embedder(minilm)


@pytest.fixture(scope="module")
def e5_embedder(e5):
    """An embedder with the 512-token model loaded."""
    return load_embedder(e5)
