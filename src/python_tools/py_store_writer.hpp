#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quorvelin::tools {

// The type quorvelin_tools.StoreWriter; nullptr with an error set on failure.
PyObject* make_store_writer_type();

}  // namespace quorvelin::tools
