#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvelin::tools {

// The type quorvelin_tools.Hasher, made once; nullptr with an error set on
// failure. New reference.
PyObject* make_hasher_type();

}  // namespace quorvelin::tools
