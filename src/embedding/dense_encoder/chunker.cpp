// chunk_text: the request, the preamble budget and the short path here; the
// window loop and the offset alignment run in the plain-C++ chunking core,
// which reaches the tokenizer, the logger and the file system through the
// port implemented below.
#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/numpy.h>

#include "../../runtime/errors.hpp"
#include "../../runtime/objects.hpp"
#include "../../runtime/text.hpp"
#include "operations.hpp"
#include "port.hpp"
#include "windows.hpp"

namespace dense_encoder {

namespace {

using chunking::Id;
using chunking::Ids;
using chunking::IdSpan;
using nrt::Check;
using nrt::Param;
using nrt::length;
using nrt::truthy;

// Frees what the interpreter's allocator handed out.
struct PyMemFree {
  void operator()(char* p) const { PyMem_Free(p); }
};

// The ids of a one-dimensional integer row, copied once into C++. The
// tensor library hands its row over as a NumPy array, which may be of any
// integer width, byte order and strides; NumPy converts those into native
// 64-bit ids. Any other kind is refused, never read as other ids.
Ids ids_of(py::handle tensor) {
  const py::array row(tensor.attr("numpy")());
  // An empty row is empty whatever its kind: a tokenizer that builds its
  // tensor from an empty list gets floats.
  if (row.ndim() == 1 && row.size() == 0) return {};
  const py::dtype dtype = row.dtype();
  const char kind = dtype.kind();
  if (kind != 'i' && kind != 'u') {
    const std::string name = py::str(dtype);
    nrt::raise(PyExc_TypeError, "token ids must be integers, not " + name);
  }
  if (row.ndim() != 1) nrt::raise(PyExc_ValueError, "token ids must form one row");
  const py::array_t<Id, py::array::c_style | py::array::forcecast> native(row);
  const Id* data = native.data();
  Ids ids(data, data + native.size());
  // Only a 64-bit unsigned id can lie past the signed range, and the cast
  // wraps it round to a negative one.
  if (kind == 'u' && std::any_of(ids.begin(), ids.end(), [](Id id) { return id < 0; })) {
    nrt::raise(PyExc_OverflowError, "token ids must fit in a signed 64-bit integer");
  }
  return ids;
}

py::list list_of(IdSpan ids) {
  py::list result(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i),
                    nrt::steal(PyLong_FromLongLong(ids[i])).release().ptr());
  }
  return result;
}

py::str str_of(chunking::TextView text) {
  return py::reinterpret_steal<py::str>(nrt::steal(PyUnicode_FromKindAndData(
      PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()))).release());
}

chunking::Text text_of(py::handle str) {
  if (!PyUnicode_Check(str.ptr())) {
    PyErr_Format(PyExc_TypeError, "decode returned %.200s, not str", Py_TYPE(str.ptr())->tp_name);
    nrt::rethrow();
  }
  const Py_ssize_t n = PyUnicode_GetLength(str.ptr());
  chunking::Text text(static_cast<std::size_t>(n), U'\0');
  if (n > 0 && PyUnicode_AsUCS4(str.ptr(), reinterpret_cast<Py_UCS4*>(text.data()), n, 0) ==
                   nullptr) {
    nrt::rethrow();
  }
  return text;
}

py::object tokenizer_encode(py::handle tokenizer, py::handle text, bool specials) {
  if (specials) return tokenizer.attr("encode")(text, py::arg("return_tensors") = "pt");
  return tokenizer.attr("encode")(text, py::arg("add_special_tokens") = false,
                                  py::arg("return_tensors") = "pt");
}

// The tokenizer's all_special_ids, read once per call. An id is special when
// it is a member as the interpreter's `in` decides. In an exact list or
// tuple the members are tried in order, an exact int compares in C++, any
// other member (a float, a str, an object with its own __eq__) through its
// == with the id as an int; an exact int outside the 64-bit range equals no
// id and is dropped. Any other container (a set, a list subclass, an object
// with only __contains__) answers through its own membership test, given
// the id as an int.
class SpecialIds {
 public:
  explicit SpecialIds(py::object members) {
    if (!PyList_CheckExact(members.ptr()) && !PyTuple_CheckExact(members.ptr())) {
      container_ = std::move(members);
      return;
    }
    for (py::handle member : members) {
      if (!PyLong_CheckExact(member.ptr())) {
        members_.push_back({0, py::reinterpret_borrow<py::object>(member)});
        continue;
      }
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(member.ptr(), &overflow);
      if (value == -1 && PyErr_Occurred()) nrt::rethrow();
      if (overflow == 0) members_.push_back({value, py::object()});
    }
  }

  bool contains(Id id) const {
    py::object as_int;
    if (container_) {
      as_int = nrt::steal(PyLong_FromLongLong(id));
      // Held here, whatever its own test does to the tokenizer.
      const int found = PySequence_Contains(container_.ptr(), as_int.ptr());
      if (found < 0) nrt::rethrow();
      return found == 1;
    }
    for (const Member& member : members_) {
      if (!member.other) {
        if (member.value == id) return true;
        continue;
      }
      if (!as_int) as_int = nrt::steal(PyLong_FromLongLong(id));
      // The vector holds the member, whatever its __eq__ does.
      const int equal = PyObject_RichCompareBool(member.other.ptr(), as_int.ptr(), Py_EQ);
      if (equal < 0) nrt::rethrow();
      if (equal == 1) return true;
    }
    return false;
  }

 private:
  struct Member {
    Id value;
    py::object other;  // set for a member that is not an exact int
  };
  std::vector<Member> members_;
  py::object container_;  // set for anything but an exact list or tuple
};

// The port of one chunk_text call: the tokenizer and logger as the caller
// gave them, and the three result lists being built.
class PythonPort final : public chunking::Port {
 public:
  PythonPort(const nrt::Args& args, py::handle self, py::handle text, py::handle tokenizer,
             const chunking::Text& code_points)
      : args_(args), self_(self), text_(text), tokenizer_(tokenizer), code_points_(code_points) {}

  py::list texts, counts, offsets;

  Ids encode(chunking::TextView prefix, chunking::TextView text) override {
    py::object candidate = prefix.empty() ? piece(text) : nrt::concat({str_of(prefix), piece(text)});
    py::object encoded = tokenizer_encode(tokenizer_, candidate, false);
    return ids_of(encoded[py::int_(0)]);
  }

  chunking::Text decode(IdSpan ids) override {
    return text_of(tokenizer_.attr("decode")(list_of(ids)));
  }

  bool is_continuation(Id id) override {
    // One id decodes the same way every time within a call.
    auto found = continuation_.find(id);
    if (found != continuation_.end()) return found->second;
    py::object decoded = tokenizer_.attr("decode")(list_of(IdSpan(&id, 1)));
    const bool result = starts_with_pieces(decoded);
    continuation_.emplace(id, result);
    return result;
  }

  bool is_space(char32_t c) override { return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c)); }

  void record_chunk(IdSpan model_input, std::size_t token_count, std::int64_t offset) override {
    texts.append(tokenizer_.attr("decode")(list_of(model_input)));
    counts.append(nrt::steal(PyLong_FromSize_t(token_count)));
    offsets.append(nrt::steal(PyLong_FromLongLong(offset)));
  }

  void replace_last_text(std::size_t begin, std::size_t end) override {
    py::object slice = nrt::steal(PyUnicode_Substring(
        text_.ptr(), static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end)));
    const Py_ssize_t last = PyList_GET_SIZE(texts.ptr()) - 1;
    if (PyList_SetItem(texts.ptr(), last, slice.release().ptr()) < 0) nrt::rethrow();
  }

  void log_debug(const std::string& message) override {
    self_.attr("logger").attr("debug")(py::str(message));
  }
  void log_error(const std::string& message) override {
    self_.attr("logger").attr("error")(py::str(message));
  }

  std::string float_repr(double value) override {
    const std::unique_ptr<char, PyMemFree> text(
        PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr));
    if (!text) nrt::rethrow();
    return std::string(text.get());
  }

  void write_mismatch_dump(
      IdSpan auto_chunk, IdSpan context_tokens, const std::optional<Ids>& known_tokens,
      chunking::TextView known_text, chunking::TextView context_text,
      std::size_t text_length) override {
    py::object uuid4 = args_.global("uuid").attr("uuid4")();
    py::str path = nrt::concat({py::str("/tmp/mismatched_tokens_"), py::str(uuid4), py::str(".txt")});
    // The dump holds the caller's text in a shared directory: create it new
    // (never through an existing name or link) and readable by its owner.
    py::object os = args_.imported("os");
    py::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_EXCL") |
                       os.attr("O_NOFOLLOW");
    py::object fd = os.attr("open")(path, flags, 0600);
    py::object file;
    try {
      file = args_.global("open")(fd, "w");
    } catch (py::error_already_set&) {
      // Until a file object owns the descriptor, it is this code's to close.
      try {
        os.attr("close")(fd);
      } catch (py::error_already_set&) {
        // The open's own error is the one to report.
      }
      throw;
    }
    // A thread ending without the interpreter lock passes with no close.
    nrt::on_failure(
        [&] {
          py::object write = file.attr("write");
          write("AUTO_CHUNK\n");
          write(nrt::concat({tensor_text(auto_chunk), py::str("\n\n")}));
          write("CONTEXT_TOKENS\n");
          write(nrt::concat({tensor_text(context_tokens), py::str("\n\n")}));
          write("KNOWN_TOKENS\n");
          py::str known = known_tokens ? tensor_text(*known_tokens) : py::str("[]");
          write(nrt::concat({known, py::str("\n\n")}));
          write("KNOWN_TEXT\n");
          write(nrt::concat({str_of(known_text), py::str("\n\n")}));
          write("CONTEXT_TEXT\n");
          write(nrt::concat({str_of(context_text), py::str("\n\n")}));
          write("LEN_TEXT\n");
          write(py::str(std::to_string(text_length) + "\n"));
        },
        [&] {
          try {
            file.attr("close")();
          } catch (py::error_already_set&) {
            // The write's own error is the one to report.
          }
          throw;
        });
    file.attr("close")();
  }

  [[noreturn]] void raise_utf8_error(std::size_t begin, std::size_t end) override {
    py::object slice = nrt::steal(PyUnicode_Substring(
        text_.ptr(), static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end)));
    nrt::steal(PyUnicode_AsUTF8String(slice.ptr()));
    nrt::raise(PyExc_SystemError, "a slice with a surrogate encoded as UTF-8");
  }

 private:
  // A slice of the source text is cut from the str itself; any other text
  // is built from its code points.
  py::object piece(chunking::TextView view) {
    // A view of other storage may lie anywhere: std::less orders any two
    // pointers, where < is only defined within one array.
    const std::less<const char32_t*> before;
    const char32_t* base = code_points_.data();
    if (!before(view.data(), base) &&
        !before(base + code_points_.size(), view.data() + view.size())) {
      const auto begin = static_cast<Py_ssize_t>(view.data() - base);
      return nrt::steal(PyUnicode_Substring(text_.ptr(), begin,
                                            begin + static_cast<Py_ssize_t>(view.size())));
    }
    return str_of(view);
  }

  py::str tensor_text(IdSpan ids) {
    py::object torch = args_.global("torch");
    py::object tensor = torch.attr("tensor")(list_of(ids), py::arg("dtype") = torch.attr("int64"));
    return py::str(tensor);
  }

  static bool starts_with_pieces(py::handle decoded) {
    if (!PyUnicode_Check(decoded.ptr())) {
      return truthy(decoded.attr("startswith")("##"));
    }
    return PyUnicode_Tailmatch(decoded.ptr(), py::str("##").ptr(), 0, 2, -1) == 1;
  }

  const nrt::Args& args_;
  py::handle self_;
  py::handle text_;
  py::handle tokenizer_;
  const chunking::Text& code_points_;
  std::unordered_map<Id, bool> continuation_;
};

// A use case or mode left none or empty takes the embedder's default, which
// must be a str or none like the parameter it stands for.
py::object resolved(py::handle value, py::handle self, const char* default_name) {
  if (!value.is_none() && length(value) > 0) return py::reinterpret_borrow<py::object>(value);
  py::object fallback = self.attr(default_name);
  nrt::check_result(nrt::ResultCheck::StrOrNone, fallback);
  return fallback;
}

[[noreturn]] void value_error(const char* message) { nrt::raise(PyExc_ValueError, message); }

bool less(py::handle a, py::handle b) { return nrt::compare(a, b, Py_LT); }

py::object difference(py::handle a, py::handle b) {
  return nrt::steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}

// A size that passed the checks (so it is at least 0), as a 64-bit value.
// Past any text's id count, every larger size chunks the same way, so the
// largest ones are held at a bound that leaves room for the arithmetic of
// the window loop.
long long narrowed(py::handle size) {
  constexpr long long kBound = std::numeric_limits<long long>::max() / 4;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred()) nrt::rethrow();
  return overflow != 0 ? kBound : std::min(value, kBound);
}

constexpr std::array kParams{
    Param{"self"},
    Param{"text", "str", Check::Str},
    Param{"usecase", "str", Check::StrOrNone},
    Param{"mode", "str", Check::StrOrNone},
    Param{"max_length", "int", Check::Int},
    Param{"overlap", "int", Check::Int},
    Param{"preamble_text", "str", Check::Str},
    Param{"tokenizer", "Any"},
    Param{"model", "Any"},
    Param{"autofields", "List[str]", Check::List},
};

// The positions the body reads its arguments from, by name.
namespace arg {
NRT_PARAM(kParams, text);
NRT_PARAM(kParams, usecase);
NRT_PARAM(kParams, mode);
NRT_PARAM(kParams, max_length);
NRT_PARAM(kParams, overlap);
NRT_PARAM(kParams, preamble_text);
NRT_PARAM(kParams, tokenizer);
NRT_PARAM(kParams, model);
NRT_PARAM(kParams, autofields);
}  // namespace arg

py::object chunk_text(const nrt::Args& args) {
  py::handle self = args.self();
  py::handle text = args[arg::text];
  py::object model = py::reinterpret_borrow<py::object>(args[arg::model]);
  py::object tokenizer = py::reinterpret_borrow<py::object>(args[arg::tokenizer]);
  py::handle autofields = args[arg::autofields];
  if (!truthy(model)) model = self.attr("model");
  if (!truthy(tokenizer)) tokenizer = self.attr("model").attr("tokenizer");
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0) {
    return py::make_tuple(py::list(), py::list(), py::list());
  }
  py::object usecase = resolved(args[arg::usecase], self, "default_usecase");
  py::object mode = resolved(args[arg::mode], self, "default_mode");
  // Checked and defaulted, but every chunk carries the "qa"/"key" instruction.
  (void)usecase;
  (void)mode;

  py::object torch = args.global("torch");
  py::object int64 = torch.attr("int64");
  py::object preamble = nrt::steal(PyNumber_Add(
      self.attr("instructions")("qa", "key").ptr(), args[arg::preamble_text].ptr()));

  Ids preamble_ids;
  long long preamble_length = 0;
  if (length(preamble) > 0) {
    py::object plain = tokenizer_encode(tokenizer, preamble, false).attr("to")(int64);
    py::object special = tokenizer_encode(tokenizer, preamble, true).attr("to")(int64);
    preamble_ids = ids_of(plain[py::int_(0)]);
    const auto special_length = static_cast<long long>(length(special[py::int_(0)]));
    preamble_length = static_cast<long long>(preamble_ids.size());
    const long long extra = std::max(special_length - preamble_length - 2, 0LL);
    preamble_length += extra;
  }

  const Ids base = ids_of(tokenizer_encode(tokenizer, py::str(""), true)[py::int_(0)]);
  const SpecialIds all_special(tokenizer.attr("all_special_ids"));
  std::optional<Id> cls_token, sep_token;
  if (!base.empty() && all_special.contains(base.front())) cls_token = base.front();
  if (base.size() > 1 && all_special.contains(base[1])) sep_token = base.back();

  // The sizes are ints of any magnitude: they are checked as the
  // interpreter compares them, and only then narrowed.
  py::handle requested_max_length = args[arg::max_length];
  py::handle requested_overlap = args[arg::overlap];
  const py::int_ counted_preamble(preamble_length);
  if (less(requested_max_length, py::int_(10))) value_error("max_length should be at least 10");
  const py::object room = difference(requested_max_length, requested_overlap);
  if (less(room, py::int_(10))) {
    value_error("max_length should be at least 10 (after removing overlap)");
  }
  if (less(requested_overlap, py::int_(0))) {
    value_error("overlap should be a non-negative integer (0 okay)");
  }
  if (less(room, counted_preamble)) value_error("preamble is longer than max length-overlap");
  if (less(difference(room, counted_preamble), py::int_(50))) {
    self.attr("logger").attr("error")(
        "max_length - overlap - preamble leave very little context length; check configuration!");
  }
  const long long overlap = narrowed(requested_overlap);
  const long long max_length =
      overlap < 2 ? narrowed(requested_max_length) - 2 : narrowed(requested_max_length);

  py::object encoded = tokenizer_encode(tokenizer, text, false);
  Ids text_ids = ids_of(encoded.attr("to")(int64)[py::int_(0)]);
  const auto specials_in_text = static_cast<std::size_t>(std::count_if(
      text_ids.begin(), text_ids.end(), [&](Id id) { return all_special.contains(id); }));
  const bool autooffset_unsupported = specials_in_text > base.size();
  if (autooffset_unsupported) {
    self.attr("logger").attr("warn")(
        "Tokenizer has excessive (probably [UNK]) special tokens on input string; disabling "
        "autooffset");
  }
  const long long total_tokens = preamble_length + static_cast<long long>(text_ids.size());

  if (total_tokens <= max_length) {
    IdSpan row(text_ids);
    if (!row.empty() && cls_token && row.front() == *cls_token) row = row.subspan(1);
    if (!row.empty() && sep_token && row.back() == *sep_token) row = row.first(row.size() - 1);
    Ids combined(preamble_ids);
    combined.insert(combined.end(), row.begin(), row.end());
    py::list texts, counts, offsets;
    texts.append(tokenizer.attr("decode")(list_of(combined)));
    counts.append(nrt::steal(PyLong_FromSize_t(combined.size())));
    offsets.append(0);
    return py::make_tuple(texts, counts, offsets);
  }

  bool autooffset = false;
  if (truthy(autofields)) {
    const int has_offset = PySequence_Contains(autofields.ptr(), py::str("offset").ptr());
    if (has_offset < 0) nrt::rethrow();
    autooffset = has_offset == 1 && !autooffset_unsupported;
  }

  const chunking::Text code_points = text_of(text);
  PythonPort port(args, self, text, tokenizer, code_points);
  chunking::WindowRequest request{code_points, text_ids,  preamble_ids, preamble_length,
                                  max_length,  overlap,   cls_token,    sep_token,
                                  autooffset};
  try {
    chunking::run_windows(request, port);
  } catch (const chunking::ChunkValueError& e) {
    PyErr_SetObject(PyExc_ValueError, str_of(e.message).ptr());
    nrt::rethrow();
  } catch (const chunking::ChunkIndexError& e) {
    nrt::raise(PyExc_IndexError, e.what());
  }
  return py::make_tuple(port.texts, port.counts, port.offsets);
}

constexpr const char* kDoc = R"(Token-aware chunking that aims to use the full context length of the model.

        A caller that chunks its texts itself may hand them straight to
        embed_chunks instead.

        The automatic offset calculation re-encodes candidate slices again and
        again until each chunk's end lines up with its byte offset in the
        text, because one wrong offset would most likely spoil every later
        chunk. The token boundaries are fixed before the offsets are worked
        out, and the offset calculation never changes them.
        )";

const nrt::FunctionSpec kSpec{"chunk_text", kParams, 2, chunk_text, kDoc,
                              "Tuple[List[str], List[int], List[int]]", nrt::ResultCheck::None,
                              false, /*lazy_defaults=*/true};

}  // namespace

void add_chunk_text(py::dict ns, py::handle globals) {
  py::list autofields;
  autofields.append("offset");
  autofields.append("model_name");
  autofields.append("source");
  define(ns, globals, kSpec,
         py::make_tuple(py::none(), py::none(), kDefaultMaxLength, 32, "", py::none(), py::none(),
                        autofields));
}

}  // namespace dense_encoder
