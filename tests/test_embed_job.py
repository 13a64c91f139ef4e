"""The main job, scripts/embed_document.py, as a user meets it: the default
model by its hub name, files read from the caller's directory byte for byte,
and failures reported in one line."""

import importlib.util
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "scripts" / "embed_document.py"
SAMPLE = ROOT / "examples" / "sample.txt"
LOGGER = "norvelta.middleware.embedding.dense_encoder"

pytestmark = pytest.mark.filterwarnings("ignore:The 'warn' method is deprecated")


@pytest.fixture(scope="module")
def job(minilm):
    spec = importlib.util.spec_from_file_location("embed_document", SCRIPT)
    script = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(script)
    assert script.DEFAULT_MODEL == minilm
    from transformers.utils import logging as hf_logging

    verbosity = hf_logging.get_verbosity()
    yield script
    # The job quietens the model library for the whole process.
    hf_logging.set_verbosity(verbosity)
    hf_logging.enable_progress_bar()


def rows_of(out):
    """(offset, tokens, dims, norm, first word) of every listed row."""
    header, _, *lines = out.splitlines()
    rows = []
    for line in lines:
        offset, tokens, dims, norm, first, *_ = line.split()
        rows.append((int(offset), int(tokens), int(dims), norm, first))
    return header, rows


def test_default_document_and_model(job, capsys):
    assert job.main([]) == 0
    header, rows = rows_of(capsys.readouterr().out)
    data = SAMPLE.read_bytes()
    assert f"{len(data)} bytes, {len(rows)} rows, model {job.DEFAULT_MODEL}" in header
    assert len(rows) > 1
    offsets = [row[0] for row in rows]
    assert offsets[0] == 0 and offsets == sorted(offsets)
    assert all(row[1] <= 256 and row[2:4] == (384, "1.0000") for row in rows)


@pytest.mark.parametrize("newline", ["\n", "\r\n"])
def test_offsets_index_the_file_on_disk(job, capsys, tmp_path, monkeypatch, newline):
    # Read from the caller's directory, with its own line ends: every row's
    # offset is where its first word stands in the file's bytes.
    lines = SAMPLE.read_text("utf-8").split("\n")
    data = newline.join(lines).encode("utf-8")
    (tmp_path / "notes.txt").write_bytes(data)
    monkeypatch.chdir(tmp_path)
    assert job.main(["notes.txt"]) == 0
    header, rows = rows_of(capsys.readouterr().out)
    assert f"notes.txt: {len(data)} bytes" in header and len(rows) > 1
    for offset, _, _, _, first in rows:
        word = first.rstrip("…").encode("utf-8")
        assert data[offset:offset + len(word)] == word


@pytest.mark.parametrize("content, message", [
    (b"caf\xc3\xa9 ok \xff then", "bad.txt is not UTF-8 text: invalid byte 0xff at byte position 9"),
    (b"\xc3", "bad.txt is not UTF-8 text: invalid byte 0xc3 at byte position 0"),
    (None, "cannot read missing.txt: No such file or directory"),
])
def test_unreadable_files_get_one_line(job, capsys, tmp_path, monkeypatch, content, message):
    monkeypatch.chdir(tmp_path)
    name = "missing.txt"
    if content is not None:
        name = "bad.txt"
        (tmp_path / name).write_bytes(content)
    assert job.main([name]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == f"embed_document: {message}\n"


def test_a_model_that_cannot_be_fetched(tmp_path):
    # Nothing in the cache and no hub to ask.
    env = dict(os.environ, HF_HUB_OFFLINE="1", HF_HOME=str(tmp_path / "hub-home"))
    env.pop("HF_HUB_CACHE", None)
    result = subprocess.run([sys.executable, str(SCRIPT), str(SAMPLE)], env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 1 and result.stdout == ""
    assert "Traceback" not in result.stderr
    [line] = [line for line in result.stderr.splitlines() if "could not be fetched" in line]
    assert line.startswith("embed_document: model sentence-transformers/all-MiniLM-L6-v2 "
                           "could not be fetched from the hub (")
    assert line.endswith("); --model FOLDER loads a local copy")


def test_debug_mode_shows_the_embedders_log(job, capsys, tmp_path, monkeypatch):
    logger = logging.getLogger(LOGGER)
    handlers = list(logger.handlers)
    monkeypatch.setenv("NORVELTA_DEBUG_MODE", "1")
    (tmp_path / "short.txt").write_text("A short note.", "utf-8")
    try:
        assert job.main([str(tmp_path / "short.txt")]) == 0
    finally:
        for handler in set(logger.handlers) - set(handlers):
            logger.removeHandler(handler)
    err = capsys.readouterr().err
    assert f"DEBUG {LOGGER}: Processing item 1 of 1 which has length 13" in err.splitlines()
