#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

#include "store/record_set.hpp"

namespace quorvelin::tools {

// The types quorvelin_tools.Store and its iterator, made once; false with an
// error set on failure.
bool make_store_types(PyObject*& store_type, PyObject*& iterator_type);

// The records of an open Store object, kept alive for as long as the
// caller holds the pointer even when the store is closed meanwhile; nullptr
// with TypeError or ValueError set when object is not an open store.
struct StoreRecords;
std::shared_ptr<const StoreRecords> records_of_store(PyObject* object);
const RecordSet& record_set(const StoreRecords& records) noexcept;
// Raises ValueError naming the damaged records met so far and returns
// false; true when there are none.
bool no_damage_met(const StoreRecords& records);

bool is_store(PyObject* object) noexcept;

}  // namespace quorvelin::tools
