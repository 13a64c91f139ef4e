// The operations of SentenceTransformerEmbedding, one source file per part
// of the embedder: each adds its function objects to the class namespace.
// The module body calls these in the class's namespace order.
#pragma once

#include <pybind11/pybind11.h>

#include "../../runtime/function.hpp"

namespace dense_encoder {

namespace py = pybind11;

inline constexpr const char* kClassName = "SentenceTransformerEmbedding";
inline constexpr const char* kModuleName = "norvelta.middleware.embedding.dense_encoder";

// The embedder's max_sequence from construction until a loaded model
// reports its own limit: the default model's, counted without special ids.
inline constexpr Py_ssize_t kStartingMaxSequence = 510;
// The special ids a tokenizer puts around one row (a start and an end id).
inline constexpr Py_ssize_t kSpecialIdsPerRow = 2;
// chunk_text's default max_length, the window the batch call leaves to it.
inline constexpr Py_ssize_t kDefaultMaxLength = 510;

// Creates the function object of `spec` and stores it in `ns` under its name.
py::object define(py::dict ns, py::handle globals, const nrt::FunctionSpec& spec,
                  py::tuple defaults = py::tuple());

// core.cpp: construction, instructions, model life, device probe.
void add_init(py::dict ns, py::handle globals);
void add_set_model_config(py::dict ns, py::handle globals);
void add_set_instructions(py::dict ns, py::handle globals);
void add_instructions(py::dict ns, py::handle globals);
void add_reset_model(py::dict ns, py::handle globals);
void add_model_property(py::dict ns, py::handle globals);
void add_tokenizer_property(py::dict ns, py::handle globals);
void add_detect_torch_device(py::dict ns, py::handle globals);

// pipeline.cpp: the batch call and the encoding operations.
void add_call(py::dict ns, py::handle globals);
void add_get_preamble_prefix(py::dict ns, py::handle globals);
void add_embed_chunks(py::dict ns, py::handle globals);
void add_generate_embedding(py::dict ns, py::handle globals);

// chunker.cpp: chunk_text.
void add_chunk_text(py::dict ns, py::handle globals);

}  // namespace dense_encoder
