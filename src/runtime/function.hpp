// Function objects for operations written in C++: they bind arguments the
// way the platform's callers expect (positional or keyword, exact-type tests,
// fixed error texts), carry the metadata of a Python function (name,
// qualified name, defaults, annotation texts, docstring, globals, __dict__)
// and become bound methods when read through an instance.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace nrt {

namespace py = pybind11;

// The boundary test of one parameter: exact type, or exact type or None.
enum class Check : unsigned char {
  Any,
  Str,
  StrOrNone,
  Int,
  List,
  ListOrNone,
  Dict,
  DictOrNone,
};

// The test of a declared result.
enum class ResultCheck : unsigned char { None, StrOrNone, DictOrNone };

struct Param {
  const char* name;
  const char* annotation = nullptr;  // annotation text; nullptr: undeclared
  Check check = Check::Any;
};

inline constexpr std::size_t kMaxParams = 12;

// The bound arguments of one call, instance first, every parameter filled.
class Args {
 public:
  py::handle operator[](std::size_t i) const { return values_[i]; }
  py::handle self() const { return values_[0]; }
  // The extra keywords of an operation that collects them (a new dict).
  py::handle kwargs() const { return kwargs_; }
  // A module global, looked up by name when the operation runs (then the
  // builtins), as a Python function would; NameError when neither has it.
  py::object global(const char* name) const;
  // A builtin as a Python function of the module sees it: from the module's
  // own __builtins__ (a module or a mapping), else the interpreter's, never
  // the caller's. Empty when there is no such name.
  py::object builtin(const char* name) const;
  // `import name` as a statement of the module runs it: through the
  // module's builtin __import__ (see builtin), never the caller's.
  py::object imported(const char* name) const;

 private:
  friend struct Binder;
  std::array<PyObject*, kMaxParams> values_{};
  py::handle kwargs_;
  py::handle globals_;
};

using Impl = py::object (*)(const Args&);

// Static description of one operation. Lives as long as the process.
struct FunctionSpec {
  const char* name;
  std::span<const Param> params;  // the instance first
  std::size_t required;           // leading parameters without a default
  Impl impl;
  const char* doc = nullptr;      // nullptr: __doc__ is None
  const char* returns = nullptr;  // return annotation text
  ResultCheck result = ResultCheck::None;
  bool var_kwargs = false;        // collect unknown keywords into kwargs()
  bool lazy_defaults = false;     // build __defaults__ on its first read
};

// The position of parameter `name` in an operation's table, so that a body
// reads its arguments by name: a name the table lacks does not compile, and
// a reordered table moves the positions with it.
template <std::size_t N>
consteval std::size_t param_index(const std::array<Param, N>& params, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (std::string_view(params[i].name) == name) return i;
  }
  throw "no parameter of that name";
}

// Declares the constant `name`: the position of the parameter of that very
// name in `table`, so that a constant and the parameter it reads can never
// be named apart.
#define NRT_PARAM(table, name) \
  constexpr std::size_t name = ::nrt::param_index(table, #name)

// `import name` run by code whose module namespace is `globals`.
py::object import_module(py::handle globals, const char* name);

// Creates the function object for `spec`, owned by the module whose
// namespace is `globals`. `defaults` holds the values of the trailing
// parameters (params.size() - required of them).
py::object make_function(const FunctionSpec& spec, py::tuple defaults,
                         py::handle globals, const char* class_name);

// Creates the function type of this extension module. Called once, from the
// module's exec step, before any make_function.
void init_function_type();

// The exact-type test of one value, raising the boundary TypeError that
// names `name`.
void check_argument(Check check, py::handle value, const char* name);

// "Expected %s, got %.200s" for a result that is neither exactly the given
// type nor None.
void check_result(ResultCheck check, py::handle value);

}  // namespace nrt
