// Python errors travel through C++ as exceptions and become Python errors
// again at exactly one place: the guard around every entry point.
#pragma once

#include <pybind11/pybind11.h>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <new>
#include <string>
#include <type_traits>
#include <utility>

namespace nrt {

namespace py = pybind11;

// The unwinding that ends a thread (pthread_exit): at finalization the
// interpreter ends this way a daemon thread that wants the interpreter lock
// back. It must pass every catch (...) untouched and never meet a noexcept
// frame, and no handler here runs Python code for it (see on_failure). The
// destructors on the way still release the references their frames hold,
// without the lock, while the main thread finalizes: the object layer gives
// no way to leak them instead. And a release inside a destructor that gives
// up the lock (a tensor's does) may end the thread there, in a noexcept
// frame, which aborts. Hence exiting while daemon threads are inside a call
// is unsafe. Where the C++ library has no such type, this one is never
// thrown.
#if defined(__GLIBCXX__)
using forced_unwind = abi::__forced_unwind;
#else
struct forced_unwind {};
#endif

// The unwinder hands a forced unwind to its handler as no object at all, so
// the clause that lets it pass binds a null reference: the one function
// with that clause is kept from the undefined-behaviour sanitizer. In a
// sanitized build that also keeps the callables it runs from being inlined
// into it, so their code stays checked.
#if defined(__GNUC__) || defined(__clang__)
#define NRT_PASSES_FORCED_UNWIND __attribute__((no_sanitize("undefined")))
#else
#define NRT_PASSES_FORCED_UNWIND
#endif

// Runs `body` and returns its result. When it fails with anything but a
// forced unwind, returns what `failed` returns, called inside the handler,
// where `throw;` rethrows the failure; a forced unwind passes untouched.
template <class Body, class Failed>
NRT_PASSES_FORCED_UNWIND std::invoke_result_t<Body> on_failure(Body&& body, Failed&& failed) {
  try {
    return std::forward<Body>(body)();
  } catch (forced_unwind&) {
    throw;
  } catch (...) {
    return std::forward<Failed>(failed)();
  }
}

// Sets a Python error of `type` and throws it as a C++ exception.
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// Throws the Python error that the interpreter has already set.
[[noreturn]] inline void rethrow() { throw py::error_already_set(); }

// Takes ownership of a new reference from the C API; a null result means the
// interpreter set an error.
inline py::object steal(PyObject* result) {
  if (result == nullptr) rethrow();
  return py::reinterpret_steal<py::object>(result);
}

// Converts whatever C++ exception is in flight into the matching Python
// error. Only called from inside a catch block, never for a forced_unwind.
inline void restore_current_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

// Runs `body` at an entry point from the interpreter: nothing but a forced
// unwind escapes, and any failure is reported as `failed` with the Python
// error set.
template <class Result, class Body>
Result guarded(Result failed, Body&& body) {
  return on_failure(std::forward<Body>(body), [&]() -> Result {
    restore_current_exception();
    return failed;
  });
}

}  // namespace nrt
