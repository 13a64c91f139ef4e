/*
 * Turns values into text and joins texts, with every interpreter call that makes a new object
 * passing through steal.
 */
#include "text.hpp"

#include "errors.hpp"

namespace nrt {

py::str text_form(py::handle value) {
  if (PyUnicode_CheckExact(value.ptr())) return py::reinterpret_borrow<py::str>(value);
  return py::reinterpret_steal<py::str>(steal(PyObject_Format(value.ptr(), nullptr)).release());
}

py::str concat(std::initializer_list<py::handle> parts) {
  // Starting from an empty string makes an empty list give an empty str.
  py::object joined = steal(PyUnicode_FromStringAndSize(nullptr, 0));
  for (py::handle part : parts) {
    joined = steal(PyUnicode_Concat(joined.ptr(), part.ptr()));
  }
  return py::reinterpret_steal<py::str>(joined.release());
}

}  // namespace nrt
