#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "py_failure.hpp"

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

}  // namespace quorvelin
