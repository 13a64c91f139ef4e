// Abstract contracts: classes made by the metaclass of abc.ABC whose
// operations only bind and test their arguments and return None.
#pragma once

#include <pybind11/pybind11.h>

#include <span>

#include "function.hpp"

namespace nrt {

struct ContractOperation {
  FunctionSpec spec;
  py::tuple (*defaults)();  // created once, when the module executes
};

// Binds `ABC`, `abstractmethod` and the typing names, then the class.
void define_contract(py::module_ module, const char* class_name,
                     std::span<const char* const> typing_names,
                     std::span<const ContractOperation> operations);

// The body of every contract operation.
py::object contract_body(const Args&);

}  // namespace nrt
