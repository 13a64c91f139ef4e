/*
 * Builds an abstract Python class at run time from a table of operations, following the steps of a
 * class statement: prepare a namespace, fill it, then call the metaclass. The imported abc and
 * typing names also become attributes of the module.
 */
#include "contract.hpp"

namespace nrt {

py::object contract_body(const Args&) { return py::none(); }

void define_contract(py::module_ module, const char* class_name,
                     std::span<const char* const> typing_names,
                     std::span<const ContractOperation> operations) {
  py::module_ abc = py::module_::import("abc");
  py::object abc_base = abc.attr("ABC");
  module.attr("ABC") = abc_base;
  py::object abstractmethod = abc.attr("abstractmethod");
  module.attr("abstractmethod") = abstractmethod;
  py::module_ typing = py::module_::import("typing");
  for (const char* name : typing_names) module.attr(name) = typing.attr(name);

  py::object metaclass = py::reinterpret_borrow<py::object>(
      reinterpret_cast<PyObject*>(Py_TYPE(abc_base.ptr())));
  py::tuple bases = py::make_tuple(abc_base);
  py::object namespace_ = metaclass.attr("__prepare__")(class_name, bases);
  namespace_[py::str("__module__")] = module.attr("__name__");
  namespace_[py::str("__qualname__")] = py::str(class_name);
  py::handle globals = PyModule_GetDict(module.ptr());
  for (const ContractOperation& op : operations) {
    py::object function = make_function(op.spec, op.defaults(), globals, class_name);
    // The abstract mark must be on the function before the metaclass runs, because ABCMeta
    // collects the marked names while it creates the class.
    namespace_[py::str(op.spec.name)] = abstractmethod(function);
  }
  module.attr(class_name) = metaclass(class_name, bases, namespace_);
}

}  // namespace nrt
