// Texts built the way the platform's messages are: by concatenation of
// values in their text form.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace nrt {

namespace py = pybind11;

// The value itself when it is exactly a str, else format(value, "").
py::str text_form(py::handle value);

// Concatenates str objects (surrogates and all, as the interpreter would).
py::str concat(std::initializer_list<py::handle> parts);

}  // namespace nrt
