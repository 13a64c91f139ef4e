// The object protocol as the interpreter's own expressions use it, each
// call raising the Python error as a C++ exception.
#pragma once

#include <pybind11/pybind11.h>

#include "errors.hpp"

namespace nrt {

inline bool truthy(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) rethrow();
  return result != 0;
}

inline bool contains(py::handle container, py::handle value) {
  const int result = PySequence_Contains(container.ptr(), value.ptr());
  if (result < 0) rethrow();
  return result != 0;
}

inline bool is_instance(py::handle value, py::handle type) {
  const int result = PyObject_IsInstance(value.ptr(), type.ptr());
  if (result < 0) rethrow();
  return result != 0;
}

// No identity shortcut: the truth value of whatever the comparison returns.
inline bool compare(py::handle a, py::handle b, int op) {
  return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

inline py::object add(py::handle a, py::handle b) {
  return steal(PyNumber_Add(a.ptr(), b.ptr()));
}

inline py::object item(py::handle container, py::handle key) {
  return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

inline py::object item(py::handle container, const char* key) {
  return item(container, py::str(key));
}

inline void set_item(py::handle container, py::handle key, py::handle value) {
  if (PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) rethrow();
}

inline Py_ssize_t length(py::handle value) {
  const Py_ssize_t result = PyObject_Length(value.ptr());
  if (result < 0) rethrow();
  return result;
}

}  // namespace nrt
