#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <source_location>
#include <string>

namespace quorvelin {

// A result or message object could not be made: the pending interpreter error
// is printed (which clears it) and the call is aborted.
[[noreturn]] void python_api_failed(std::source_location where = std::source_location::current());

// Raises type with a str message; the message object is made from UTF-8.
// Returns nullptr for the caller's entry to return.
PyObject* raise_error(PyObject* type, const std::string& message);

// The qualified name of an object's type, or "<failed to extract type name>".
std::string qualified_type_name(PyObject* object);

// Runs an entry's body. An aborted body becomes the module's abort exception
// (derived from BaseException); running out of memory becomes MemoryError.
// Whatever happens, no C++ exception reaches the interpreter.
PyObject* call_guarded(PyObject* (*body)(void*), void* context) noexcept;

template <class Body>
PyObject* guarded(Body&& body) noexcept {
    return call_guarded([](void* context) -> PyObject* { return (*static_cast<Body*>(context))(); }, &body);
}

}  // namespace quorvelin
