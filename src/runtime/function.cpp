/*
 * Turns a static FunctionSpec into a Python callable. make_function fills a FunctionObject from
 * the spec; a call then enters through function_vectorcall, Binder arranges its arguments into an
 * Args, and the spec's implementation runs on that. The metadata getters read the same object, and
 * __defaults__ and __signature__ may be built on first read and then kept. Two process-wide
 * pointers, the function type and the builtins namespace, are set by init_function_type, which has
 * to succeed before a function is made or a builtin is looked up. Internal helpers report failure
 * by throwing, and entry points that can throw run inside guarded, because the interpreter expects
 * a null result with an error set.
 */
#include "function.hpp"

#include <structmember.h>

#include <cstring>
#include <utility>

#include "errors.hpp"

namespace nrt {

namespace {

// The PyObject* fields from dict to signature, except weaklist, are owned references. A new owned
// field has to be added to both function_traverse and function_clear, or cycles through it leak.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  // The interpreter reaches this and weaklist by offset, through function_members.
  PyObject* dict;
  PyObject* weaklist;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* globals;
  PyObject* annotations;
  PyObject* kept_defaults;  // what binding fills omitted parameters from
  PyObject* defaults;       // what __defaults__ shows; built lazily if null
  PyObject* signature;      // built on first read of __signature__
  // A plain pointer, not a copy: the spec passed to make_function has to outlive the function.
  const FunctionSpec* spec;
};

// One function type per extension module, made in the module's exec step
// and kept for the life of the process (the module refuses a second
// interpreter, so one type object is all it ever needs).
PyTypeObject* function_type = nullptr;

// The namespace of the builtins module, which the interpreter gives code
// whose globals name no builtins of their own. Taken with the type.
PyObject* interpreter_builtins = nullptr;

FunctionObject* as_function(PyObject* self) {
  return reinterpret_cast<FunctionObject*>(self);
}

// Gives null when the thread has no state, where PyThreadState_Get would abort the process. The
// guard's destructor needs that answer during finalization.
PyThreadState* current_thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#else
  return _PyThreadState_UncheckedGet();
#endif
}

// One level of the interpreter's recursion count, taken at each entry from
// the interpreter as its own C functions take it: a loop through compiled
// operations (an embedder that is its own model, a property that reads
// itself) has no Python frame that would count, and would otherwise run
// off the C stack.
class RecursionGuard {
 public:
  // When the limit is reached the constructor throws, so the destructor does not run and no level
  // is given back that was not taken.
  explicit RecursionGuard(const char* where) : thread_(PyThreadState_Get()) {
    if (Py_EnterRecursiveCall(where) != 0) rethrow();
  }
  ~RecursionGuard() {
    // A thread ended at finalization unwinds without its thread state (see
    // forced_unwind); its count ends with it.
    if (current_thread_state() == thread_) Py_LeaveRecursiveCall();
  }
  // A copy would leave the same level twice.
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;

 private:
  PyThreadState* thread_;
};

// The interpreter appends this to its recursion error text, hence the leading space.
constexpr const char* kWhileCalling = " while calling a Python object";

// The OrNone checks share the name of their base type, so the error text for StrOrNone says str
// and does not mention None.
const char* expected_type_name(Check check) {
  switch (check) {
    case Check::Str:
    case Check::StrOrNone:
      return PyUnicode_Type.tp_name;
    case Check::Int:
      return PyLong_Type.tp_name;
    case Check::List:
    case Check::ListOrNone:
      return PyList_Type.tp_name;
    case Check::Dict:
    case Check::DictOrNone:
      return PyDict_Type.tp_name;
    case Check::Any:
      break;
  }
  return "object";
}

// Exact types: an instance of a subclass fails. True, for example, does not pass Check::Int,
// because its type is bool.
bool passes(Check check, PyObject* value) {
  switch (check) {
    case Check::Any:
      return true;
    case Check::Str:
      return PyUnicode_CheckExact(value);
    case Check::StrOrNone:
      return value == Py_None || PyUnicode_CheckExact(value);
    case Check::Int:
      return PyLong_CheckExact(value);
    case Check::List:
      return PyList_CheckExact(value);
    case Check::ListOrNone:
      return value == Py_None || PyList_CheckExact(value);
    case Check::Dict:
      return PyDict_CheckExact(value);
    case Check::DictOrNone:
      return value == Py_None || PyDict_CheckExact(value);
  }
  return false;
}

// Expects a count outside the accepted range; anything not below the minimum is reported against
// the maximum. With 2 required of 3 parameters, 1 given reads "at least 2 positional arguments (1
// given)" and 4 given reads "at most 3 positional arguments (4 given)". With equal bounds both
// cases say "exactly". The instance is part of the counts.
[[noreturn]] void raise_arity(const FunctionSpec& spec, Py_ssize_t given) {
  const auto min = static_cast<Py_ssize_t>(spec.required);
  const auto max = static_cast<Py_ssize_t>(spec.params.size());
  const bool exact = min == max;
  Py_ssize_t expected;
  const char* more_or_less;
  if (given < min) {
    expected = min;
    more_or_less = exact ? "exactly" : "at least";
  } else {
    expected = max;
    more_or_less = exact ? "exactly" : "at most";
  }
  PyErr_Format(PyExc_TypeError,
               "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               spec.name, more_or_less, expected, expected == 1 ? "" : "s",
               given);
  rethrow();
}

}  // namespace

// The value must not be null, since its type is read both for the test and for the message.
void check_argument(Check check, py::handle value, const char* name) {
  if (passes(check, value.ptr())) return;
  PyErr_Format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got "
               "%.200s)",
               name, expected_type_name(check), Py_TYPE(value.ptr())->tp_name);
  rethrow();
}

void check_result(ResultCheck check, py::handle value) {
  PyObject* v = value.ptr();
  // None passes whichever check is declared, so an implementation may return it for a StrOrNone or
  // DictOrNone result.
  if (check == ResultCheck::None || v == Py_None) return;
  if (check == ResultCheck::StrOrNone && !PyUnicode_CheckExact(v)) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "unicode",
                 Py_TYPE(v)->tp_name);
    rethrow();
  }
  if (check == ResultCheck::DictOrNone && !PyDict_CheckExact(v)) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict",
                 Py_TYPE(v)->tp_name);
    rethrow();
  }
}

namespace {

// `namespace_[key]` as the interpreter reads globals and builtins: a dict
// directly, any other mapping through its __getitem__. Empty when missing.
py::object lookup(py::handle namespace_, const char* key) {
  py::str name(key);
  if (PyDict_CheckExact(namespace_.ptr())) {
    // The result is borrowed and null for a missing key, with or without an error set. Testing
    // PyErr_Occurred separates a key that is absent from a lookup that failed, for instance in a
    // key comparison.
    PyObject* value = PyDict_GetItemWithError(namespace_.ptr(), name.ptr());
    if (value == nullptr && PyErr_Occurred()) rethrow();
    return py::reinterpret_borrow<py::object>(value);
  }
  PyObject* value = PyObject_GetItem(namespace_.ptr(), name.ptr());
  if (value == nullptr) {
    // KeyError alone means missing; any other exception from a mapping's __getitem__ goes on to
    // the caller.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) rethrow();
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(value);
}

// A builtin as code whose module namespace is `globals` sees it.
py::object builtin_of(py::handle globals, const char* name) {
  py::object builtins = lookup(globals, "__builtins__");
  // Relies on init_function_type having stored the namespace.
  if (!builtins) builtins = py::reinterpret_borrow<py::object>(interpreter_builtins);
  // CPython puts either the builtins module or its dict under __builtins__, so a module is reduced
  // to its dict before the lookup.
  if (PyModule_Check(builtins.ptr())) {
    builtins = py::reinterpret_borrow<py::object>(PyModule_GetDict(builtins.ptr()));
    if (!builtins) rethrow();
  }
  return lookup(builtins, name);
}

}  // namespace

py::object import_module(py::handle globals, const char* name) {
  py::object importer = builtin_of(globals, "__import__");
  if (!importer) raise(PyExc_ImportError, "__import__ not found");
  // The arguments are name, globals, locals, fromlist and level. Level 0 makes the import
  // absolute, and with no fromlist the standard __import__ returns the top package for a dotted
  // name: "a.b" gives a.
  return importer(name, globals, py::none(), py::none(), 0);
}

py::object Args::builtin(const char* name) const { return builtin_of(globals_, name); }

py::object Args::imported(const char* name) const { return import_module(globals_, name); }

py::object Args::global(const char* name) const {
  // The module's own namespace comes first, so a module global shadows a builtin of the same name.
  PyObject* value = PyDict_GetItemString(globals_.ptr(), name);
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  py::object builtin_value = builtin(name);
  if (!builtin_value) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    rethrow();
  }
  return builtin_value;
}

// A named struct because Args befriends it: it fills the private values_, kwargs_ and globals_
// that an implementation then reads through const accessors.
struct Binder {
  static py::object call(FunctionObject* f, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
    const FunctionSpec& spec = *f->spec;
    const auto nparams = static_cast<Py_ssize_t>(spec.params.size());
    // Has to come before the copy below. values_ has kMaxParams places and make_function refuses
    // longer tables, so this test also bounds the writes.
    if (nargs > nparams) raise_arity(spec, nargs);

    Args bound;
    bound.globals_ = f->globals;
    // Borrowed pointers: the caller keeps its arguments alive for the length of the call, and the
    // function keeps its defaults.
    for (Py_ssize_t i = 0; i < nargs; ++i) bound.values_[i] = args[i];

    // kwnames is null for a call without keywords. The keyword values follow the positional ones
    // in args, so keyword k has its value at args[nargs + k].
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Owns the dict that bound.kwargs_ merely points to, so it is declared at this level to live
    // until the implementation has returned.
    py::object extra;
    if (spec.var_kwargs) {
      extra = steal(PyDict_New());
      bound.kwargs_ = extra;
    }
    if (nkw > 0) {
      // Keywords are matched first; their errors are reported after the
      // test for missing required parameters, as callers expect.
      PyObject* bad_keyword = nullptr;
      bool bad_is_repeat = false;
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        Py_ssize_t index = -1;
        // Finds the parameter's position by name. For parameters (self, a, b) called with two
        // positional arguments, b=1 gives index 2 and is stored, while a=1 gives index 1, which is
        // below nargs and so counts as a repeat.
        for (Py_ssize_t i = 0; i < nparams; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, spec.params[i].name) == 0) {
            index = i;
            break;
          }
        }
        if (index < 0) {
          // With var_kwargs an unknown name is collected and is no error. Without it the first
          // offending keyword is remembered and later ones are ignored.
          if (spec.var_kwargs) {
            if (PyDict_SetItem(extra.ptr(), key, value) < 0) rethrow();
          } else if (bad_keyword == nullptr) {
            bad_keyword = key;
          }
        } else if (index < nargs || bound.values_[index] != nullptr) {
          // The place was filled either by position (index < nargs) or by an earlier keyword.
          if (bad_keyword == nullptr) {
            bad_keyword = key;
            bad_is_repeat = true;
          }
        } else {
          bound.values_[index] = value;
        }
      }
      // The first gap is reported as the given count, so keywords that fill places before it are
      // counted too. With 3 required, one positional argument and a keyword for the second
      // parameter, the gap is at index 2 and the message says 2 given.
      for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(spec.required); ++i) {
        if (bound.values_[i] == nullptr) raise_arity(spec, i);
      }
      if (bad_keyword != nullptr) {
        PyErr_Format(PyExc_TypeError,
                     bad_is_repeat
                         ? "%s() got multiple values for keyword argument '%U'"
                         : "%s() got an unexpected keyword argument '%U'",
                     spec.name, bad_keyword);
        rethrow();
      }
    } else if (nargs < static_cast<Py_ssize_t>(spec.required)) {
      raise_arity(spec, nargs);
    }

    const auto first_default = static_cast<Py_ssize_t>(spec.required);
    for (Py_ssize_t i = first_default; i < nparams; ++i) {
      if (bound.values_[i] == nullptr) {
        // The defaults tuple starts at the first optional parameter. With 2 required of 4
        // parameters, index 3 takes item 1. make_function has checked that the tuple has exactly
        // this many items.
        bound.values_[i] = PyTuple_GET_ITEM(f->kept_defaults, i - first_default);
      }
    }
    // Runs once every place is filled, so no value is null here. Defaults are tested like passed
    // arguments, and the first mismatch in table order is the one reported.
    for (Py_ssize_t i = 0; i < nparams; ++i) {
      check_argument(spec.params[i].check, bound.values_[i], spec.params[i].name);
    }
    py::object result = spec.impl(bound);
    check_result(spec.result, result);
    return result;
  }
};

namespace {

// Entry of each call, also of those made through tp_call, which forwards here.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args,
                              size_t nargsf, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    // Built inside the guarded body, because its constructor throws at the recursion limit.
    const RecursionGuard depth(kWhileCalling);
    return Binder::call(as_function(callable), args,
                        PyVectorcall_NARGS(nargsf), kwnames)
        .release()
        .ptr();
  });
}

// The type is visited too, since an instance of a heap type holds a reference to it. weaklist is
// not owned and is left out.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->globals);
  Py_VISIT(f->annotations);
  Py_VISIT(f->kept_defaults);
  Py_VISIT(f->defaults);
  Py_VISIT(f->signature);
  return 0;
}

// Run by the collector to break cycles and again by function_dealloc. Py_CLEAR sets each field to
// null before releasing it, so a second run does nothing.
int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->kept_defaults);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->signature);
  return 0;
}

// The order matters. Untracking comes first, so the collector cannot visit a half-cleared object;
// weak references are cleared while the fields are still there; the type is read before the memory
// is freed and released last.
void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weaklist != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Read through a class, obj is null and the function itself is returned. Read through an instance,
// the bound method passes that instance as the first argument, which becomes Args::self().
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  // Shows the current __qualname__, so a rebinding through the setter is visible here.
  return PyUnicode_FromFormat("<compiled_function %U at %p>",
                              as_function(self)->qualname, self);
}

// Attributes a caller may rebind, as on a Python function.
template <std::size_t Offset>
PyObject* get_slot(PyObject* self, void*) {
  // Offset counts bytes from the start of the object, hence the step through char*. An empty field
  // reads as None.
  auto* slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
  return Py_NewRef(*slot != nullptr ? *slot : Py_None);
}

// A null value is a request to delete, which is refused for each of these attributes. StrOnly
// accepts subclasses of str, unlike the exact tests on arguments.
template <std::size_t Offset, bool StrOnly>
int set_slot(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || (StrOnly && !PyUnicode_Check(value))) {
    PyErr_SetString(PyExc_TypeError,
                    StrOnly ? "value must be set to a string object"
                            : "value cannot be deleted");
    return -1;
  }
  auto* slot = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + Offset);
  // Stores the new value before releasing the old one, because the release may run Python code
  // that reads this slot.
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

// Fills a lazily built slot with `built` unless another thread, running
// while this one built its value, filled it first: the first value stays,
// so every reader sees one object. Returns a new reference to the value.
PyObject* keep_first(PyObject*& slot, py::object built) {
  // slot is a reference to the field, so this tests its state after the value was built. No Python
  // code runs between the test and the store. A value that came too late is released with the
  // parameter.
  if (slot == nullptr) slot = built.release().ptr();
  return Py_NewRef(slot);
}

PyObject* get_defaults(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  // No defaults reads as None, as on a Python function. When lazy_defaults is off, make_function
  // has already filled the field returned next.
  if (PyTuple_GET_SIZE(f->kept_defaults) == 0) Py_RETURN_NONE;
  if (f->defaults != nullptr) return Py_NewRef(f->defaults);
  return guarded<PyObject*>(nullptr, [&] {
    // Built from the kept values on first read; later reads see the same
    // tuple, holding the very objects a call receives. Filled like the
    // signature, so that no slice can ever replace one already handed out.
    py::object built = steal(
        PyTuple_GetSlice(f->kept_defaults, 0, PyTuple_GET_SIZE(f->kept_defaults)));
    return keep_first(f->defaults, std::move(built));
  });
}

// None because a FunctionSpec has no way to declare keyword-only parameters.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// If any step fails nothing is stored, and the next read starts afresh.
PyObject* get_signature(PyObject* self, void*) {
  FunctionObject* f = as_function(self);
  if (f->signature != nullptr) return Py_NewRef(f->signature);
  return guarded<PyObject*>(nullptr, [&] {
    // Importing inspect and building the objects can run Python code that comes back here.
    const RecursionGuard depth(kWhileCalling);
    const FunctionSpec& spec = *f->spec;
    py::object inspect = import_module(f->globals, "inspect");
    py::object parameter = inspect.attr("Parameter");
    // Parameter.empty marks an absent default or annotation. None would not do, as it may be a
    // real default.
    py::object empty = parameter.attr("empty");
    py::list params;
    for (std::size_t i = 0; i < spec.params.size(); ++i) {
      const Param& p = spec.params[i];
      // Same mapping as in Binder::call: with 2 required parameters, index 2 shows item 0 of the
      // kept defaults.
      py::object def = i >= spec.required
                           ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(
                                 f->kept_defaults,
                                 static_cast<Py_ssize_t>(i - spec.required)))
                           : empty;
      py::object annotation = p.annotation ? py::object(py::str(p.annotation)) : empty;
      params.append(parameter(p.name, parameter.attr("POSITIONAL_OR_KEYWORD"),
                              py::arg("default") = def,
                              py::arg("annotation") = annotation));
    }
    if (spec.var_kwargs) {
      params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
    }
    py::object returns = spec.returns ? py::object(py::str(spec.returns)) : empty;
    // Building it ran Python code, during which another thread may have
    // stored its own.
    return keep_first(f->signature,
                      inspect.attr("Signature")(params, py::arg("return_annotation") = returns));
  });
}

// Pickled by reference, as the interpreter pickles its own functions: the
// name pickle finds the function under, through __module__ and the dotted
// __qualname__. copy and deepcopy then give the function itself.
PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An entry with a null setter is read-only: __globals__, __defaults__, __kwdefaults__ and
// __signature__.
PyGetSetDef function_getset[] = {
    {"__name__", get_slot<offsetof(FunctionObject, name)>,
     set_slot<offsetof(FunctionObject, name), true>, nullptr, nullptr},
    {"__qualname__", get_slot<offsetof(FunctionObject, qualname)>,
     set_slot<offsetof(FunctionObject, qualname), true>, nullptr, nullptr},
    {"__module__", get_slot<offsetof(FunctionObject, module)>,
     set_slot<offsetof(FunctionObject, module), false>, nullptr, nullptr},
    {"__doc__", get_slot<offsetof(FunctionObject, doc)>,
     set_slot<offsetof(FunctionObject, doc), false>, nullptr, nullptr},
    {"__globals__", get_slot<offsetof(FunctionObject, globals)>, nullptr,
     nullptr, nullptr},
    {"__annotations__", get_slot<offsetof(FunctionObject, annotations)>,
     set_slot<offsetof(FunctionObject, annotations), false>, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec takes the type's offsets from members with these special names. Through them the
// interpreter finds the instance dict, the weak reference list and the vectorcall pointer.
PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY,
     nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist),
     READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall),
     READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

void init_function_type() {
  // Makes repeated calls harmless; make_function relies on this when it creates the type on
  // demand.
  if (function_type != nullptr) return;
  if (interpreter_builtins == nullptr) {
    // Read from sys.modules: no import hook runs.
    PyObject* found = PyImport_GetModule(py::str("builtins").ptr());
    // PyImport_GetModule returns null without an error when the module is absent, so an error is
    // raised here for that case.
    if (found == nullptr && !PyErr_Occurred()) {
      raise(PyExc_ImportError, "the builtins module is missing");
    }
    py::object builtins = steal(found);
    // PyModule_GetDict lends its result; a reference is taken and released into the static
    // pointer, which holds it from then on.
    interpreter_builtins = py::reinterpret_borrow<py::object>(
        PyModule_GetDict(builtins.ptr())).release().ptr();
  }
  // The array itself can be local, but the method and getset tables it names must be static, since
  // the type keeps pointers to them.
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
      {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
      {Py_tp_methods, function_methods},
      {Py_tp_getset, function_getset},
      {Py_tp_members, function_members},
      {0, nullptr},
  };
  // METHOD_DESCRIPTOR lets the interpreter call obj.f(x) with obj passed first and no method
  // object made. That holds because function_descr_get binds in the same way.
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                       Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
#if PY_VERSION_HEX >= 0x030A0000
  // Without a constructor, Python code cannot make an instance that lacks a spec and a vectorcall
  // pointer.
  flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
#endif
  PyType_Spec type_spec = {"compiled_function", sizeof(FunctionObject), 0, flags,
                           slots};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) rethrow();
  function_type = reinterpret_cast<PyTypeObject*>(type);
}

// Takes its own reference to globals, so the function and the module's namespace can form a cycle,
// which the collector support above can break.
py::object make_function(const FunctionSpec& spec, py::tuple defaults,
                         py::handle globals, const char* class_name) {
  if (function_type == nullptr) init_function_type();
  // Binder::call depends on both conditions for its array bounds. Four parameters with two
  // required need exactly two defaults. If required exceeds the number of parameters, the unsigned
  // subtraction wraps to a huge value that no tuple size equals, so that is refused as well.
  if (spec.params.size() > kMaxParams ||
      static_cast<std::size_t>(PyTuple_GET_SIZE(defaults.ptr())) !=
          spec.params.size() - spec.required) {
    raise(PyExc_SystemError, "inconsistent function description");
  }
  py::dict annotations;
  for (const Param& p : spec.params) {
    // Parameters without annotation text get no entry, rather than one holding None.
    if (p.annotation != nullptr) annotations[p.name] = py::str(p.annotation);
  }
  if (spec.returns != nullptr) annotations["return"] = py::str(spec.returns);
  // Class "A" and operation "f" give "A.f", the dotted path under which pickle looks the function
  // up in its module. class_name must not be null.
  py::str qualname(std::string(class_name) + "." + spec.name);
  // The namespace has to hold __name__ already; a missing one raises KeyError.
  py::object module_name = py::reinterpret_borrow<py::dict>(globals)["__name__"];
  py::object doc = spec.doc ? py::object(py::str(spec.doc)) : py::none();

  // The allocation is zero-filled and tracked by the collector at once, so traverse and clear have
  // to cope with fields that are still null.
  PyObject* raw = PyType_GenericAlloc(function_type, 0);
  if (raw == nullptr) rethrow();
  // Takes ownership before the fields are filled: if a later step throws, function_dealloc
  // releases what was set so far.
  py::object result = py::reinterpret_steal<py::object>(raw);
  FunctionObject* f = as_function(raw);
  f->vectorcall = function_vectorcall;
  f->spec = &spec;
  f->name = py::str(spec.name).release().ptr();
  f->qualname = qualname.release().ptr();
  f->module = module_name.release().ptr();
  f->doc = doc.release().ptr();
  f->globals = py::reinterpret_borrow<py::object>(globals).release().ptr();
  f->annotations = annotations.release().ptr();
  f->kept_defaults = defaults.release().ptr();
  // Without lazy_defaults, __defaults__ shows the very tuple that binding reads from.
  f->defaults = spec.lazy_defaults ? nullptr : Py_NewRef(f->kept_defaults);
  return result;
}

}  // namespace nrt
