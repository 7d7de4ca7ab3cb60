#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvelin {

inline constexpr std::size_t MAX_PARAMETERS = 2;

// A function's name as shown in messages and its parameters, every one
// positional-or-keyword and required.
struct ParameterList {
    const char* function;
    std::array<const char*, MAX_PARAMETERS> names;
    std::size_t count;
};

// Borrowed references to the bound arguments, in parameter order.
using BoundArguments = std::array<PyObject*, MAX_PARAMETERS>;

// Binds a METH_FASTCALL | METH_KEYWORDS call. Returns false with TypeError
// set when the call does not fit the parameter list.
bool bind_arguments(const ParameterList& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    BoundArguments& bound);

// The content of a bytes object (or subclass), read in place. Returns false
// with TypeError set for any other type.
bool extract_bytes(const char* parameter, PyObject* object, std::span<const std::uint8_t>& content);

// Raises type with a str message; the message object is made from UTF-8.
// Returns nullptr for the caller's entry to return.
PyObject* raise_error(PyObject* type, const std::string& message);

// The qualified name of an object's type, or "<failed to extract type name>".
std::string qualified_type_name(PyObject* object);

}  // namespace quorvelin
