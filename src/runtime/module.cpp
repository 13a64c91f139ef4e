#include "module.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "errors.hpp"
#include "function.hpp"

namespace nrt {

namespace {

std::int64_t current_interpreter() {
  return PyInterpreterState_GetID(PyInterpreterState_Get());
}

// Warns when the running interpreter's major.minor differs from the one the
// module was compiled for; a warnings filter may turn this into an error.
void check_version(const ModuleRecord& record) {
  const char* running = Py_GetVersion();
  char* rest = nullptr;
  const long major = std::strtol(running, &rest, 10);
  const long minor = (rest && *rest == '.') ? std::strtol(rest + 1, nullptr, 10) : -1;
  if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
  const std::string message =
      "compile time version " + std::to_string(PY_MAJOR_VERSION) + "." +
      std::to_string(PY_MINOR_VERSION) + " of module '" + record.dotted_name +
      "' does not match runtime version " + std::to_string(major) + "." +
      std::to_string(minor);
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) < 0) rethrow();
}

}  // namespace

// Written against the plain C API: in a second interpreter nothing of the
// object layer may run (its error objects take the GIL through the main
// interpreter's thread state).
PyObject* create_module(PyObject* spec, ModuleRecord& record) {
  const std::int64_t interpreter = current_interpreter();
  if (interpreter < 0) return nullptr;
  if (record.interpreter == -1) {
    record.interpreter = interpreter;
  } else if (record.interpreter != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into "
                    "one interpreter per process.");
    return nullptr;
  }
  if (record.module != nullptr) return Py_NewRef(record.module);
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

int exec_module(PyObject* module, ModuleRecord& record) {
  return guarded<int>(-1, [&] {
    if (record.module != nullptr) {
      if (record.module == module) return 0;
      raise(PyExc_RuntimeError, std::string("Module '") + record.short_name +
                                    "' has already been imported. "
                                    "Re-initialisation is not supported.");
    }
    record.module = Py_NewRef(module);
    on_failure(
        [&] {
          // The object layer sets up its shared state on first use, and the
          // first use is often the release of an error. At the recursion
          // limit (an error of the recursion guard) that set-up fails and its
          // own error reporting recurses without end, so it is done here,
          // while the depth is shallow.
          py::detail::get_internals();
          check_version(record);
          init_function_type();
          record.body(py::reinterpret_borrow<py::module_>(module));
        },
        [&] {
          // A failed body leaves no module behind, so a later import may retry.
          Py_CLEAR(record.module);
          throw;
        });
    return 0;
  });
}

}  // namespace nrt
