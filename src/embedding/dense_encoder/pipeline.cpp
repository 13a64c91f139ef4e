// The embedding pipeline of SentenceTransformerEmbedding: the batch call
// (normalisation, model switch, per-item chunking, row merging, result
// columns), the two encoding operations and the first-tier prefix.
//
// Everything here works through the interpreter's object protocol rather
// than the concrete dict and list APIs wherever the object may be the
// caller's: a batch may be a dict subclass or any mapping-like object, and
// the operations it reaches (chunk_text, embed_chunks, reset_model, the
// model property) are looked up on the embedder so that a subclass or an
// instance attribute can replace them.
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../../runtime/errors.hpp"
#include "../../runtime/objects.hpp"
#include "../../runtime/function.hpp"
#include "../../runtime/text.hpp"
#include "operations.hpp"

namespace dense_encoder {

namespace {

using nrt::Check;
using nrt::Param;
using nrt::steal;
using nrt::add;
using nrt::compare;
using nrt::contains;
using nrt::is_instance;
using nrt::item;
using nrt::length;
using nrt::set_item;
using nrt::truthy;

// ---------------------------------------------------------------------------
// Parameters

constexpr Param kSelf{"self"};

constexpr std::array kCallParams{
    kSelf,
    Param{"batch", "Union[Dict[str, List[Any]], List[Dict[str, Any]]]"},
    Param{"model_name", "Optional[str]", Check::StrOrNone},
    Param{"usecase", "str", Check::StrOrNone},
    Param{"mode", "str", Check::StrOrNone},
    Param{"preamble_separator", "Optional[str]", Check::StrOrNone},
    Param{"return_text", "bool"},
    Param{"autofields"},
};

constexpr std::array kPreamblePrefixParams{
    kSelf,
    Param{"preamble", "Optional[str]", Check::StrOrNone},
    Param{"preamble_separator", "Optional[str]", Check::StrOrNone},
};

constexpr std::array kEmbedChunksParams{
    kSelf,
    Param{"text_chunks", "List[str]", Check::List},
    Param{"model", "Any"},
    Param{"batch_size"},
};

constexpr std::array kGenerateEmbeddingParams{
    kSelf,
    Param{"text", "str", Check::Str},
    Param{"model", "Any"},
    Param{"usecase"},
    Param{"mode"},
};

// The positions the bodies read their arguments from, by name.
namespace call_arg {
NRT_PARAM(kCallParams, batch);
NRT_PARAM(kCallParams, model_name);
NRT_PARAM(kCallParams, usecase);
NRT_PARAM(kCallParams, mode);
NRT_PARAM(kCallParams, preamble_separator);
NRT_PARAM(kCallParams, return_text);
NRT_PARAM(kCallParams, autofields);
}  // namespace call_arg

namespace prefix_arg {
NRT_PARAM(kPreamblePrefixParams, preamble);
NRT_PARAM(kPreamblePrefixParams, preamble_separator);
}  // namespace prefix_arg

namespace embed_chunks_arg {
NRT_PARAM(kEmbedChunksParams, text_chunks);
NRT_PARAM(kEmbedChunksParams, model);
NRT_PARAM(kEmbedChunksParams, batch_size);
}  // namespace embed_chunks_arg

namespace generate_arg {
NRT_PARAM(kGenerateEmbeddingParams, text);
NRT_PARAM(kGenerateEmbeddingParams, model);
NRT_PARAM(kGenerateEmbeddingParams, usecase);
NRT_PARAM(kGenerateEmbeddingParams, mode);
}  // namespace generate_arg

// ---------------------------------------------------------------------------
// Small wrappers over the object protocol, each raising the Python error as
// a C++ exception.

py::object index_object(Py_ssize_t i) { return steal(PyLong_FromSsize_t(i)); }

py::str decimal(Py_ssize_t value) { return py::str(std::to_string(value)); }

// An exception raised in C code has no traceback yet: None in its place.
py::handle or_none(const py::object& value) {
  return value ? py::handle(value) : py::handle(Py_None);
}

bool leave(py::handle exit, py::handle manager, const py::error_already_set& error) {
  return truthy(exit(manager, or_none(error.type()), or_none(error.value()),
                     or_none(error.trace())));
}

// Runs `body` inside the context manager `manager` as a with statement
// does: __exit__ always runs, gets the exception that passes through, and
// may suppress it by returning a true value.
// A thread ending without the interpreter lock passes with no __exit__.
template <class Body>
void with_context(py::handle manager, Body&& body) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr()));
  py::object enter = py::getattr(type, "__enter__");
  py::object exit = py::getattr(type, "__exit__");
  enter(manager);
  const bool failed = nrt::on_failure(
      [&] {
        std::forward<Body>(body)();
        return false;
      },
      [&] {
        try {
          throw;
        } catch (py::error_already_set& error) {
          if (!leave(exit, manager, error)) throw;
        } catch (...) {
          // A C++ failure (lack of memory, say) leaves the context like any
          // Python error would.
          nrt::restore_current_exception();
          py::error_already_set error;
          if (!leave(exit, manager, error)) throw error;
        }
        return true;
      });
  if (!failed) exit(manager, py::none(), py::none(), py::none());
}

py::object no_grad(const nrt::Args& args) { return args.global("torch").attr("no_grad")(); }

// The token count of one text: dimension 1 of the tokenizer's "input_ids".
py::object token_count(py::handle tokenizer_result) {
  return item(tokenizer_result, "input_ids").attr("size")(1);
}

constexpr const char* kWarningHead = "!!!!!!!!!!!!!!!!!!! WARNING: text ";
constexpr const char* kWarningTail = " tokens, which is longer than the model's max_length of ";

// ---------------------------------------------------------------------------
// embed_chunks

py::object embed_chunks(const nrt::Args& args) {
  py::handle self = args.self();
  py::handle text_chunks = args[embed_chunks_arg::text_chunks];
  py::object model = py::reinterpret_borrow<py::object>(args[embed_chunks_arg::model]);
  py::handle batch_size = args[embed_chunks_arg::batch_size];

  if (!truthy(model)) model = py::getattr(self, "model");
  py::list embeddings;

  with_context(no_grad(args), [&] {
    // The builtin range gives the interpreter's own errors for a step of 0
    // or one that is not an integer.
    py::object starts = args.global("range")(0, PyList_GET_SIZE(text_chunks.ptr()), batch_size);
    for (py::handle start : starts) {
      py::object stop = add(start, batch_size);
      py::object slice = steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
      py::object text_chunk = item(text_chunks, slice);

      if (truthy(py::getattr(self, "debug_mode"))) {
        for (py::handle text : text_chunk) {
          // Always the embedder's own tokenizer, whichever model encodes.
          py::object tokenizer = py::getattr(py::getattr(self, "model"), "tokenizer");
          py::object count = token_count(tokenizer(text, py::arg("return_tensors") = "pt"));
          if (compare(count, py::getattr(self, "max_sequence_with_specials"), Py_GT)) {
            py::object max_sequence = py::getattr(self, "max_sequence");
            py::getattr(self, "logger")
                .attr("warn")(nrt::concat({py::str("!!!!!!!!!!!!!!!!!!! WARNING: text is "),
                                           nrt::text_form(count), py::str(kWarningTail),
                                           nrt::text_form(max_sequence)}));
          }
        }
      }

      py::object encoded =
          model.attr("encode")(text_chunk, py::arg("show_progress_bar") = false,
                               py::arg("normalize_embeddings") =
                                   py::getattr(self, "normalize_embeddings"));
      for (py::handle vector : encoded) {
        if (PyList_Append(embeddings.ptr(), vector.ptr()) < 0) nrt::rethrow();
      }
    }
  });
  return embeddings;
}

// ---------------------------------------------------------------------------
// generate_embedding

py::object generate_embedding(const nrt::Args& args) {
  py::handle self = args.self();
  py::handle text = args[generate_arg::text];
  py::object model = py::reinterpret_borrow<py::object>(args[generate_arg::model]);
  py::handle usecase = args[generate_arg::usecase];
  py::handle mode = args[generate_arg::mode];

  if (!truthy(model)) model = py::getattr(self, "model");

  // Counted without special tokens, and with the embedder's own tokenizer
  // even when another model encodes.
  py::object tokenizer = py::getattr(py::getattr(self, "model"), "tokenizer");
  py::object count = token_count(tokenizer(text, py::arg("add_special_tokens") = false,
                                           py::arg("return_tensors") = "pt"));
  if (compare(count, py::getattr(self, "max_sequence"), Py_GT)) {
    py::object max_sequence = py::getattr(self, "max_sequence");
    py::getattr(self, "logger")
        .attr("warn")(nrt::concat({py::str(kWarningHead), text, py::str(" is "),
                                   nrt::text_form(count), py::str(kWarningTail),
                                   nrt::text_form(max_sequence)}));
  }

  py::object embedding;
  with_context(no_grad(args), [&] {
    py::object instruction = py::getattr(self, "instructions")(usecase, mode);
    py::list inputs;
    inputs.append(add(instruction, text));
    py::object encoded = model.attr("encode")(
        inputs, py::arg("normalize_embeddings") = py::getattr(self, "normalize_embeddings"));
    embedding = item(encoded, index_object(0));
  });
  // A context whose __exit__ suppressed the failure leaves nothing to
  // return: the error the same Python code would meet.
  if (!embedding) {
#if PY_VERSION_HEX >= 0x030B0000
    nrt::raise(PyExc_UnboundLocalError,
               "cannot access local variable 'embedding' where it is not associated with a value");
#else
    nrt::raise(PyExc_UnboundLocalError, "local variable 'embedding' referenced before assignment");
#endif
  }
  return embedding;
}

// ---------------------------------------------------------------------------
// _get_preamble_prefix

bool nonempty_str(py::handle value) {
  return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0;
}

py::object get_preamble_prefix(const nrt::Args& args) {
  py::handle preamble = args[prefix_arg::preamble];
  py::handle separator = args[prefix_arg::preamble_separator];
  if (!nonempty_str(preamble) || !nonempty_str(separator)) return py::none();
  const Py_ssize_t at = PyUnicode_Find(preamble.ptr(), separator.ptr(), 0,
                                       PyUnicode_GET_LENGTH(preamble.ptr()), 1);
  if (at == -2) nrt::rethrow();
  if (at < 0) return py::none();
  // The first piece of splitting at every occurrence: what precedes the
  // first one.
  return steal(PyUnicode_Substring(preamble.ptr(), 0, at));
}

// ---------------------------------------------------------------------------
// __call__: normalising a batch into columns

[[noreturn]] void raise_unknown_mapping(py::handle batch) {
  py::list value_types;
  for (py::handle value : py::getattr(batch, "values")()) {
    value_types.append(py::getattr(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__name__"));
  }
  py::list keys;
  for (py::handle key : py::getattr(batch, "keys")()) keys.append(key);
  py::object type_name =
      py::getattr(reinterpret_cast<PyObject*>(Py_TYPE(batch.ptr())), "__name__");
  py::str message = nrt::concat(
      {py::str("Batch must be a list of dicts, dict of lists, a string, or a dict with all "
               "string or int values. Got a "),
       nrt::text_form(type_name), py::str(" with keys "), nrt::text_form(keys),
       py::str(" and value types "), nrt::text_form(value_types)});
  PyErr_SetObject(PyExc_ValueError, message.ptr());
  nrt::rethrow();
}

// A dict (subclasses included) of columns or of single values; any other
// dict is refused.
py::object normalise_mapping(py::handle batch, py::handle ndarray) {
  // Both tests run over every value before either is used, each stopping
  // at its first failure.
  bool all_lists = true;
  for (py::handle value : py::getattr(batch, "values")()) {
    if (!PyList_Check(value.ptr()) && !is_instance(value, ndarray)) {
      all_lists = false;
      break;
    }
  }
  bool all_strings_or_ints = true;
  for (py::handle value : py::getattr(batch, "values")()) {
    if (!PyUnicode_Check(value.ptr()) && !PyLong_Check(value.ptr())) {
      all_strings_or_ints = false;
      break;
    }
  }
  if (all_lists) return py::reinterpret_borrow<py::object>(batch);
  if (!all_strings_or_ints) raise_unknown_mapping(batch);
  py::dict columns;
  for (py::handle pair : py::getattr(batch, "items")()) {
    py::list column;
    column.append(item(pair, index_object(1)));
    set_item(columns, item(pair, index_object(0)), column);
  }
  return columns;
}

// A list (or array) of rows: the first row's keys, in its order, each with
// the values of every row.
py::object normalise_rows(py::handle batch) {
  py::dict columns;
  py::object first = item(batch, index_object(0));
  for (py::handle key : first) {
    py::list column;
    for (py::handle row : batch) column.append(item(row, key));
    set_item(columns, key, column);
  }
  return columns;
}

py::object normalise(py::handle batch, py::handle ndarray) {
  if (PyUnicode_Check(batch.ptr())) {
    py::dict columns;
    py::list texts;
    texts.append(batch);
    columns["text"] = texts;
    return columns;
  }
  if (PyDict_Check(batch.ptr())) return normalise_mapping(batch, ndarray);
  if (PyList_Check(batch.ptr()) || is_instance(batch, ndarray)) return normalise_rows(batch);
  // Anything else is taken for a mapping of columns as it is.
  return py::reinterpret_borrow<py::object>(batch);
}

// An empty batch: none, a false value, or an array without elements (an
// array's truth value is never asked for).
bool is_empty(py::handle batch, py::handle ndarray) {
  if (is_instance(batch, ndarray)) return !truthy(py::getattr(batch, "size"));
  return !truthy(batch);
}

// ---------------------------------------------------------------------------
// __call__: per-item chunking and rows

struct ChunkingResult {
  py::object texts;
  py::object token_counts;
  py::object offsets;
};

ChunkingResult unpack_three(py::object result) {
  std::array<py::object, 3> values;
  py::object iterator = steal(PyObject_GetIter(result.ptr()));
  std::size_t found = 0;
  for (; found < values.size(); ++found) {
    PyObject* next = PyIter_Next(iterator.ptr());
    if (next == nullptr) {
      if (PyErr_Occurred()) nrt::rethrow();
      PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack",
                   static_cast<Py_ssize_t>(found), found == 1 ? "" : "s");
      nrt::rethrow();
    }
    values[found] = steal(next);
  }
  if (py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(iterator.ptr()))) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                 static_cast<Py_ssize_t>(values.size()));
    nrt::rethrow();
  }
  if (PyErr_Occurred()) nrt::rethrow();
  return {std::move(values[0]), std::move(values[1]), std::move(values[2])};
}

// The call's mode or use case when it is a non-empty string, else the
// embedder's default, which must be a string or none.
void resolve_default(py::object& value, py::handle self, const char* default_name) {
  if (nonempty_str(value)) return;
  value = py::getattr(self, default_name);
  nrt::check_result(nrt::ResultCheck::StrOrNone, value);
}

// The chunker's window size for a model that reads fewer ids than the
// chunker's default window with the special ids around it: the model's own
// limit less those ids, so that encode never drops the end of a row. Null
// when the default fits, when the limit is not exactly an int, or when it is
// still the embedder's starting value, which counts no special ids and stays
// when a model cannot report a limit of its own.
py::object window_budget(py::handle self) {
  py::object max_sequence = py::getattr(self, "max_sequence");
  if (!PyLong_CheckExact(max_sequence.ptr())) return {};
  if (compare(max_sequence, index_object(kStartingMaxSequence), Py_EQ)) return {};
  py::object budget = steal(
      PyNumber_Subtract(max_sequence.ptr(), index_object(kSpecialIdsPerRow).ptr()));
  if (!compare(budget, index_object(kDefaultMaxLength), Py_LT)) return {};
  return budget;
}

// The (key, value) pairs of a dict, each held strongly: safe to walk while
// the caller's code runs and changes the dict.
std::vector<std::pair<py::object, py::object>> items_of(const py::dict& dict) {
  std::vector<std::pair<py::object, py::object>> pairs;
  pairs.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict.ptr())));
  for (auto [key, value] : dict) {
    pairs.emplace_back(py::reinterpret_borrow<py::object>(key),
                       py::reinterpret_borrow<py::object>(value));
  }
  return pairs;
}

// UTF-8 with lone surrogates passed through, so that telling a chunk's form
// apart never raises; null for a value that is not a str.
py::object utf8_passing_surrogates(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return {};
  return steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
}

// The chunker returns a chunk either as the slice of the item's text at the
// chunk's offset or, where it did not align it, as the decoded model input,
// which already holds the rendered preamble. A row begun by a decoded chunk
// takes no preamble in front: it would hold it twice and pass the model's
// limit by its length. What the test cannot read (a chunk that is not a str,
// an offset that is not an int, an item text that is not a str) is taken for
// a slice, as it always was.
bool is_decoded_form(py::handle chunk, py::handle offset, const py::object& text_bytes) {
  if (!text_bytes || !PyUnicode_Check(chunk.ptr()) || !PyLong_Check(offset.ptr())) return false;
  const py::object chunk_bytes = utf8_passing_surrogates(chunk);
  int overflow = 0;
  const long long start = PyLong_AsLongLongAndOverflow(offset.ptr(), &overflow);
  if (start == -1 && PyErr_Occurred()) nrt::rethrow();
  const Py_ssize_t text_size = PyBytes_GET_SIZE(text_bytes.ptr());
  const Py_ssize_t chunk_size = PyBytes_GET_SIZE(chunk_bytes.ptr());
  if (overflow != 0 || start < 0 || start > text_size || chunk_size > text_size - start) {
    return true;
  }
  return std::memcmp(PyBytes_AS_STRING(text_bytes.ptr()) + start,
                     PyBytes_AS_STRING(chunk_bytes.ptr()),
                     static_cast<std::size_t>(chunk_size)) != 0;
}

class RowBuilder {
 public:
  RowBuilder(py::handle self, py::dict batch_data, py::object preamble_separator)
      : self_(self),
        batch_data_(std::move(batch_data)),
        preamble_separator_(std::move(preamble_separator)),
        text_column_(batch_data_["text"]),
        offset_column_(batch_data_["offset"]) {}

  void add_item(py::handle item_data, bool has_preamble, py::handle preamble,
                const ChunkingResult& chunks) {
    py::object base_offset = contains(item_data, py::str("offset"))
                                 ? item(item_data, "offset")
                                 : index_object(0);
    // Only an item with a preamble needs its chunks' form; once per item.
    const py::object text_bytes =
        has_preamble ? utf8_passing_surrogates(item(item_data, "text")) : py::object();

    const Py_ssize_t last = length(chunks.texts) - 1;
    py::object merged = py::str("");
    py::object accumulated = index_object(0);
    py::object chunk_pos = index_object(0);
    py::object previous_prefix = py::none();
    Py_ssize_t idx = 0;
    for (py::handle chunk : chunks.texts) {
      py::object idx_object = index_object(idx);
      py::object current_prefix =
          has_preamble ? py::getattr(self_, "_get_preamble_prefix")(chunk, preamble_separator_)
                       : py::none();
      py::object offset = add(base_offset, item(chunks.offsets, chunk_pos));

      // Tested in this order, each only when the ones before hold.
      const bool joins =
          compare(add(item(chunks.token_counts, idx_object), accumulated), merge_limit(),
                  Py_LT) &&
          idx > 0 && compare(current_prefix, previous_prefix, Py_EQ);
      if (joins) {
        merged = add(merged, chunk);
        accumulated = add(accumulated, item(chunks.token_counts, idx_object));
      } else {
        if (truthy(merged)) emit(item_data, merged, offset);
        chunk_pos = idx_object;
        const bool preamble_in_front =
            has_preamble &&
            !is_decoded_form(chunk, item(chunks.offsets, idx_object), text_bytes);
        merged = preamble_in_front ? add(preamble, chunk)
                                   : py::reinterpret_borrow<py::object>(chunk);
        accumulated = item(chunks.token_counts, idx_object);
      }
      if (idx == last && truthy(merged)) {
        emit(item_data, merged, add(base_offset, item(chunks.offsets, chunk_pos)));
      }
      previous_prefix = std::move(current_prefix);
      ++idx;
    }
  }

 private:
  // Read afresh for every chunk: the model's own limit less 100 tokens.
  py::object merge_limit() const {
    return steal(PyNumber_Subtract(py::getattr(self_, "max_sequence").ptr(),
                                   index_object(100).ptr()));
  }

  void emit(py::handle item_data, py::handle text, py::handle offset) {
    // The lookup runs the keys' own __hash__ and __eq__, which may change
    // the working columns: walk a snapshot that holds every key and column.
    for (auto [key, column] : items_of(batch_data_)) {
      py::object value = py::reinterpret_borrow<py::object>(
          PyDict_GetItemWithError(item_data.ptr(), key.ptr()));
      if (!value && PyErr_Occurred()) nrt::rethrow();
      if (PyList_Append(column.ptr(), value ? value.ptr() : Py_None) < 0) nrt::rethrow();
    }
    replace_last(text_column_, text);
    replace_last(offset_column_, offset);
  }

  static void replace_last(py::handle column, py::handle value) {
    set_item(column, index_object(PyList_GET_SIZE(column.ptr()) - 1), value);
  }

  py::handle self_;
  py::dict batch_data_;
  py::object preamble_separator_;
  py::object text_column_;
  py::object offset_column_;
};

// ---------------------------------------------------------------------------
// __call__

py::object call(const nrt::Args& args) {
  py::handle self = args.self();
  py::handle given = args[call_arg::batch];
  py::handle model_name = args[call_arg::model_name];
  py::object usecase = py::reinterpret_borrow<py::object>(args[call_arg::usecase]);
  py::object mode = py::reinterpret_borrow<py::object>(args[call_arg::mode]);
  py::object preamble_separator =
      py::reinterpret_borrow<py::object>(args[call_arg::preamble_separator]);
  py::handle return_text = args[call_arg::return_text];
  py::handle autofields = args[call_arg::autofields];

  // None, or an empty dict, goes back as it is; the result test refuses
  // any other empty batch.
  if (given.is_none()) return py::none();
  py::object ndarray = args.global("np").attr("ndarray");
  if (is_empty(given, ndarray)) return py::reinterpret_borrow<py::object>(given);

  py::object batch = normalise(given, ndarray);

  // A non-empty name that differs from the current one switches the model
  // below; decided once, so that the label and the switch cannot disagree.
  const bool switches = nonempty_str(model_name) &&
                        compare(model_name, py::getattr(self, "model_name"), Py_NE);

  // Every row names the model whose encode makes it: the new one when this
  // call switches, so a store keyed on the name never mixes two models.
  if (!contains(py::getattr(batch, "keys")(), py::str("model_name"))) {
    py::object key_iterator = steal(PyObject_GetIter(batch.ptr()));
    PyObject* first_key = PyIter_Next(key_iterator.ptr());
    if (first_key == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
      nrt::rethrow();
    }
    py::object reference_key = steal(first_key);
    const Py_ssize_t rows = length(item(batch, reference_key));
    py::list current;
    current.append(switches ? py::reinterpret_borrow<py::object>(model_name)
                            : py::getattr(self, "model_name"));
    set_item(batch, py::str("model_name"), steal(PySequence_Repeat(current.ptr(), rows)));
  }

  if (switches) {
    py::setattr(self, "model_name", model_name);
    py::getattr(self, "reset_model")();
  }
  if (compare(py::getattr(self, "opcount"), py::getattr(self, "MAX_OPCOUNT"), Py_GT)) {
    py::getattr(self, "reset_model")();
  }
  py::getattr(self, "model");  // loads the model when none is loaded

  py::object keys = py::getattr(batch, "keys")();
  if (!contains(keys, py::str("text"))) {
    nrt::raise(PyExc_ValueError, "Batch must contain a 'text' key containing the string to embed");
  }

  py::dict batch_data;
  for (py::handle key : keys) set_item(batch_data, key, py::list());
  if (!contains(keys, py::str("offset"))) batch_data["offset"] = py::list();

  RowBuilder rows(self, batch_data, preamble_separator);
  py::str text_key("text");
  const Py_ssize_t items = length(item(batch, text_key));
  for (Py_ssize_t i = 0; i < items; ++i) {
    py::object index = index_object(i);
    py::object debug = py::getattr(py::getattr(self, "logger"), "debug");
    py::object texts = item(batch, text_key);
    const Py_ssize_t text_length = length(item(texts, index));
    debug(nrt::concat({py::str("Processing item "), decimal(i + 1), py::str(" of "),
                       decimal(length(texts)), py::str(" which has length "),
                       decimal(text_length)}));

    py::dict item_data;
    for (py::handle key : keys) set_item(item_data, key, item(item(batch, key), index));

    resolve_default(mode, self, "default_mode");
    resolve_default(usecase, self, "default_usecase");

    const bool has_preamble = contains(item_data, py::str("preamble"));
    py::object preamble = has_preamble ? item(item_data, "preamble") : py::str("");
    py::dict keywords;
    keywords["preamble_text"] = preamble;
    keywords["mode"] = mode;
    keywords["usecase"] = usecase;
    keywords["autofields"] = autofields;
    if (py::object budget = window_budget(self)) keywords["max_length"] = budget;
    ChunkingResult chunks = unpack_three(
        py::getattr(self, "chunk_text")(item(item_data, text_key), **keywords));
    rows.add_item(item_data, has_preamble, preamble, chunks);
  }

  py::object all_embeddings = py::getattr(self, "embed_chunks")(batch_data["text"]);
  py::dict embedded_batch;
  for (auto [key, column] : items_of(batch_data)) {
    if (compare(key, text_key, Py_EQ) && !truthy(return_text)) continue;
    set_item(embedded_batch, key, column);
  }
  embedded_batch["embeddings"] = all_embeddings;

  // Only the result keeps the column lists from here on. Each deletion runs
  // the key's own __hash__, which may change the list of keys: walked as the
  // interpreter's for loop walks it, through an iterator that holds the list
  // and each key (never through a pointer into the list's items).
  py::object working_keys = steal(PyDict_Keys(batch_data.ptr()));
  for (py::handle key : py::iter(working_keys)) {
    if (PyDict_DelItem(batch_data.ptr(), key.ptr()) < 0) nrt::rethrow();
  }
  args.global("gc").attr("collect")();
  return embedded_batch;
}

// ---------------------------------------------------------------------------
// Descriptions

constexpr const char* kCallDoc = R"(
        The main entry point of the embedding layer.

        Args:
            batch: the data to embed, either a mapping of lists (one list per
                field) or a list of mappings (one per row). A field 'text'
                holding the text to embed is required.
            model_name: the model to embed with; the embedder's current
                (default) model when not given.
            usecase: qa (question answering), icl (useful examples for
                in-context learning), chat (chat history retrieval for long
                conversations), lrlm (long-range language modelling), tool
                (tool description retrieval) or convsearch (searching earlier
                question-and-answer chat).
            mode: "query", or "key" for passages ("passage" is an alias).
            preamble_separator: the separator of nested preambles such as
                '{TITLE} <<< {HEADER} <<< {SUBHEADER}' with '<<<' as the
                separator. A long text carries its preamble into every one of
                its chunks, and many small consecutive chunks sharing the same
                title (the text before the first separator) are aggregated
                into one.
            return_text: also return the text of every row.

        Returns:
            The processed data with the embeddings added and, on request, the
            input text.

        Merging of small chunks happens here; chunking happens in chunk_text.

        Format:
            {"text": ["...", "..."], "preamble": ["...", "..."], ...}
            or
            [{"text": "...", "preamble": "..."}, ...]

            Fields added when missing:
                model_name: the model the vectors were made with, so that
                    vectors made with older models can still be matched by
                    later queries.
                source: the source file or object.
                offset: the byte offset in the source, counted from 0 for
                    each source.

        For large documents, prefer a document-embedding helper that splits
        the document by its structure before calling this.
        )";

constexpr const char* kPreamblePrefixDoc =
    "Extract the prefix up to the preamble_separator from the preamble.";

constexpr const char* kEmbedChunksDoc = R"(
        Embed a list of chunks using the model, returning a list of embeddings.

        The chunks are plain strings (no attention masks).

        Args:
            text_chunks: the texts to embed.
            model: a SentenceTransformer instance; the embedder's model when
                not given.
            batch_size: the number of texts encoded at a time.
        )";

constexpr const char* kGenerateEmbeddingDoc = R"(
        Generate the embedding of one text.

        Args:
            text: the text to embed.
            model: a SentenceTransformer instance; the embedder's model when
                not given.
            usecase: defaults to "qa".
            mode: defaults to "query". The batch call defaults to "qa" and
                "key" instead, so single texts default to queries while
                batches default to passages stored for later retrieval.

        Returns:
            Any: the embedding vector.
        )";

constexpr nrt::FunctionSpec kCallSpec{
    .name = "__call__",
    .params = kCallParams,
    .required = 2,
    .impl = call,
    .doc = kCallDoc,
    .returns = "Dict[str, List[Any]]",
    .result = nrt::ResultCheck::DictOrNone,
    .lazy_defaults = true,
};

constexpr nrt::FunctionSpec kPreamblePrefixSpec{
    .name = "_get_preamble_prefix",
    .params = kPreamblePrefixParams,
    .required = 1,
    .impl = get_preamble_prefix,
    .doc = kPreamblePrefixDoc,
    .returns = "Optional[str]",
    .result = nrt::ResultCheck::StrOrNone,
};

constexpr nrt::FunctionSpec kEmbedChunksSpec{
    .name = "embed_chunks",
    .params = kEmbedChunksParams,
    .required = 2,
    .impl = embed_chunks,
    .doc = kEmbedChunksDoc,
    .returns = "List[Any]",
};

constexpr nrt::FunctionSpec kGenerateEmbeddingSpec{
    .name = "generate_embedding",
    .params = kGenerateEmbeddingParams,
    .required = 2,
    .impl = generate_embedding,
    .doc = kGenerateEmbeddingDoc,
    .returns = "Any",
};

}  // namespace

void add_call(py::dict ns, py::handle globals) {
  // Created once with the class; every call that omits autofields receives
  // this very list.
  py::list autofields;
  for (const char* field : {"model_name", "source", "offset"}) autofields.append(field);
  define(ns, globals, kCallSpec,
         py::make_tuple(py::none(), py::none(), py::none(), py::none(), false, autofields));
}

void add_get_preamble_prefix(py::dict ns, py::handle globals) {
  define(ns, globals, kPreamblePrefixSpec, py::make_tuple(py::none(), py::none()));
}

void add_embed_chunks(py::dict ns, py::handle globals) {
  define(ns, globals, kEmbedChunksSpec, py::make_tuple(py::none(), 64));
}

void add_generate_embedding(py::dict ns, py::handle globals) {
  define(ns, globals, kGenerateEmbeddingSpec, py::make_tuple(py::none(), "qa", "query"));
}

}  // namespace dense_encoder
