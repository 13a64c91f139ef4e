// Multi-phase start-up shared by the extension modules: one interpreter per
// process, one module object per interpreter, one execution of the body.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace nrt {

namespace py = pybind11;

struct ModuleRecord {
  const char* short_name;   // as the re-initialisation message names it
  const char* dotted_name;  // as the version warning names it
  void (*body)(py::module_ module);
  // The module object of this process and the interpreter it belongs to;
  // the state the refusals need, kept for the life of the process.
  PyObject* module = nullptr;
  std::int64_t interpreter = -1;
};

// The Py_mod_create and Py_mod_exec steps. Not noexcept: a thread ended at
// finalization unwinds through them (see forced_unwind).
PyObject* create_module(PyObject* spec, ModuleRecord& record);
int exec_module(PyObject* module, ModuleRecord& record);

}  // namespace nrt

// Defines the module definition and its PyInit_<name> entry. Each module
// supplies its record and body; the slots only forward to the shared steps.
#if PY_VERSION_HEX >= 0x030D0000
#define NRT_EXTRA_SLOTS                                                     \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
      {Py_mod_gil, Py_MOD_GIL_USED},
#elif PY_VERSION_HEX >= 0x030C0000
#define NRT_EXTRA_SLOTS \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define NRT_EXTRA_SLOTS
#endif

#define NRT_DEFINE_MODULE(name, record)                                      \
  namespace {                                                                \
  PyObject* name##_create(PyObject* spec, PyModuleDef*) {                    \
    return ::nrt::create_module(spec, record);                              \
  }                                                                          \
  int name##_exec(PyObject* module) { return ::nrt::exec_module(module, record); } \
  PyModuleDef_Slot name##_slots[] = {                                        \
      {Py_mod_create, reinterpret_cast<void*>(name##_create)},               \
      {Py_mod_exec, reinterpret_cast<void*>(name##_exec)},                   \
      NRT_EXTRA_SLOTS{0, nullptr}};                                          \
  PyModuleDef name##_def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0,        \
                            nullptr, name##_slots, nullptr, nullptr, nullptr}; \
  }                                                                          \
  PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&name##_def); }
