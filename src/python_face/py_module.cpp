// The Python face: module `quorvelin`, single-phase initialisation, three
// functions over the engine with the default configuration. The GIL is held
// for every call, the parallel path included: the workers touch no Python
// object, only the bytes the caller keeps alive.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/generate.hpp"
#include "python_face/py_arguments.hpp"
#include "python_face/py_failure.hpp"
#include "model/fingerprint.hpp"

namespace quorvelin {
namespace {

// Module creation with this API version is part of the module's definition.
constexpr int MODULE_API_VERSION = 1013;
constexpr int FASTCALL_WITH_KEYWORDS = METH_FASTCALL | METH_KEYWORDS;
// Pins the flag word to 0x80 | 0x02, the calling convention that the signature of entry
// implements.
static_assert(FASTCALL_WITH_KEYWORDS == 0x82);

constexpr const char MODULE_DOC[] = "Python bindings for Quorvelin - High-performance fuzzy hashing library";

// The interpreter splits a docstring of the form "name(parameters)", newline, "--", blank line:
// the first part becomes __text_signature__ and the rest __doc__. The name must equal the one the
// function is registered under, or the signature is not recognised.
constexpr const char GENERATE_HASH_DOC[] =
    "generate_hash(data)\n--\n\nGenerate a fuzzy hash from binary data\n\nArgs:\n    data (bytes): Input "
    "data as bytes\n\nReturns:\n    bytes: Serialized fuzzy fingerprint\n\nExample:\n    >>> import "
    "quorvelin\n    >>> data = b\"Hello World\"\n    >>> hash = quorvelin.generate_hash(data)\n    >>> "
    "print(f\"Hash size: {len(hash)} bytes\")";
constexpr const char COMPARE_HASHES_DOC[] =
    "compare_hashes(hash_a, hash_b)\n--\n\nCompare two fuzzy hashes\n\nArgs:\n    hash_a (bytes): First "
    "fuzzy hash\n    hash_b (bytes): Second fuzzy hash\n\nReturns:\n    float: Similarity score "
    "(0-100)\n\nExample:\n    >>> import quorvelin\n    >>> hash1 = quorvelin.generate_hash(b\"Hello "
    "World\")\n    >>> hash2 = quorvelin.generate_hash(b\"Hello World!\")\n    >>> similarity = "
    "quorvelin.compare_hashes(hash1, hash2)\n    >>> print(f\"Similarity: {similarity}%\")";
constexpr const char COMPARE_DATA_DOC[] =
    "compare_data(data_a, data_b)\n--\n\nGenerate hashes and compare in a single operation\n\nArgs:\n    "
    "data_a (bytes): First data\n    data_b (bytes): Second data\n\nReturns:\n    float: Similarity score "
    "(0-100)\n\nExample:\n    >>> import quorvelin\n    >>> similarity = "
    "quorvelin.compare_data(b\"Hello World\", b\"Hello World!\")\n    >>> print(f\"Similarity: "
    "{similarity}%\")";
// sizeof counts the terminating zero, hence the minus one. Editing a docstring means updating its
// length here, or the build stops.
static_assert(sizeof GENERATE_HASH_DOC - 1 == 314);
static_assert(sizeof COMPARE_HASHES_DOC - 1 == 439);
static_assert(sizeof COMPARE_DATA_DOC - 1 == 354);

// The second name is null and count is 1, so loops bounded by count do not reach it.
constexpr ParameterList GENERATE_HASH_PARAMETERS{"generate_hash", {"data", nullptr}, 1};
constexpr ParameterList COMPARE_HASHES_PARAMETERS{"compare_hashes", {"hash_a", "hash_b"}, 2};
constexpr ParameterList COMPARE_DATA_PARAMETERS{"compare_data", {"data_a", "data_b"}, 2};

// The method table is null because add_function attaches the functions one by one. The size of 0
// means that no per-module state is allocated; what persists lives in module_record and the
// statics here.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "quorvelin", MODULE_DOC, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// One interpreter per process: the first importer's identifier, set once.
struct ModuleRecord {
    // -1 stands for "not claimed yet"; create_module swaps in the identifier of the first
    // importer.
    std::atomic<std::int64_t> interpreter_id{-1};
    PyObject* module = nullptr;  // one owned reference, kept until the process ends
};
ModuleRecord module_record;

// Returns a borrowed reference to a string made on first use and then kept in slot, or null with
// the error pending.
PyObject* interned(PyObject*& slot, const char* text) {
    if (slot == nullptr) {
        PyObject* made =
            PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(std::char_traits<char>::length(text)));
        if (made == nullptr) return nullptr;
        // Interning may replace made with an equal string that already exists, so the slot is
        // filled only afterwards.
        PyUnicode_InternInPlace(&made);
        if (slot == nullptr) {
            slot = made;
        } else {
            Py_DECREF(made);
        }
    }
    return slot;
}

PyObject* name_string = nullptr;
PyObject* all_string = nullptr;

// Sets the pending error again, or SystemError when the interpreter reported a
// failure without one.
PyObject* pending_or_system_error() {
    if (!PyErr_Occurred()) {
        return raise_error(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
}

// Shared by generate_hash and compare_data, so both fingerprint their input with the same
// configuration.
FingerprintResult default_fingerprint(std::span<const std::uint8_t> data) {
    return generate_fingerprint(data, HashConfig{});
}

// Widens the integer score to a Python float: 87 becomes 87.0.
PyObject* score_object(std::uint8_t score) {
    PyObject* result = PyFloat_FromDouble(static_cast<double>(score));
    if (result == nullptr) python_api_failed();
    return result;
}

PyObject* generate_hash_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    BoundArguments bound;
    std::span<const std::uint8_t> data;
    if (!bind_arguments(GENERATE_HASH_PARAMETERS, args, nargs, kwnames, bound) ||
        !extract_bytes("data", bound[0], data)) {
        return nullptr;
    }
    std::vector<std::uint8_t> serialized;
    {
        // The inner scope destroys the fingerprint before the list is built, so that only its
        // serialized form is held meanwhile.
        const auto fingerprint = default_fingerprint(data);
        if (!fingerprint) return raise_error(PyExc_ValueError, fingerprint.error().text());
        serialized = serialize(*fingerprint);
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(serialized.size()));
    if (list == nullptr) python_api_failed();
    for (std::size_t i = 0; i < serialized.size(); ++i) {
        PyObject* item = PyLong_FromLong(serialized[i]);
        if (item == nullptr) {
            // Releasing a partly filled list is fine: its remaining slots are still null and the
            // list's destructor skips them.
            Py_DECREF(list);
            python_api_failed();
        }
        // Takes over the reference to item and does not release an old value, which fits a slot of
        // a new list.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

// Binds a two-parameter call and converts both arguments, first then second.
bool bind_two_byte_strings(const ParameterList& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           std::span<const std::uint8_t>& first, std::span<const std::uint8_t>& second) {
    BoundArguments bound;
    // The && chain stops at the first failure, so one error is pending and the second argument is
    // not looked at when the first is unsuitable.
    return bind_arguments(parameters, args, nargs, kwnames, bound) &&
           extract_bytes(parameters.names[0], bound[0], first) && extract_bytes(parameters.names[1], bound[1], second);
}

PyObject* compare_hashes_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::span<const std::uint8_t> hash_a;
    std::span<const std::uint8_t> hash_b;
    if (!bind_two_byte_strings(COMPARE_HASHES_PARAMETERS, args, nargs, kwnames, hash_a, hash_b)) return nullptr;
    const auto first = deserialize(hash_a.data(), hash_a.size());
    // hash_a is checked before hash_b is parsed, so when both are invalid the message names
    // hash_a.
    if (!first) return raise_error(PyExc_ValueError, "Invalid hash_a: " + first.error().text());
    const auto second = deserialize(hash_b.data(), hash_b.size());
    if (!second) return raise_error(PyExc_ValueError, "Invalid hash_b: " + second.error().text());
    return score_object(score(*first, *second));
}

PyObject* compare_data_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::span<const std::uint8_t> data_a;
    std::span<const std::uint8_t> data_b;
    if (!bind_two_byte_strings(COMPARE_DATA_PARAMETERS, args, nargs, kwnames, data_a, data_b)) return nullptr;
    // Fingerprints both inputs in memory and scores them directly, without the serialize and
    // deserialize round trip that generate_hash followed by compare_hashes makes.
    const auto first = default_fingerprint(data_a);
    if (!first) return raise_error(PyExc_ValueError, first.error().text());
    const auto second = default_fingerprint(data_b);
    if (!second) return raise_error(PyExc_ValueError, second.error().text());
    return score_object(score(*first, *second));
}

// Body is a template argument, so each function gets an entry of its own with the plain signature
// the interpreter calls. Capturing by reference is sound because guarded runs the lambda before
// entry returns.
template <PyObject* (*Body)(PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&] { return Body(args, nargs, kwnames); });
}

// Adds one function to the module and its name to __all__; false with an
// error set on failure.
bool add_function(PyObject* module, const char* name, PyCFunctionFastWithKeywords function, const char* doc) {
    // Becomes the function's __module__. PyCMethod_New takes its own reference, so this one is
    // released right after the call.
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) return false;
    // The interpreter keeps a pointer to the definition for the function's
    // whole life, so it lives until the process ends.
    auto* definition = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),
                                       FASTCALL_WITH_KEYWORDS, doc};
    PyObject* callable = PyCMethod_New(definition, module, module_name, nullptr);
    Py_DECREF(module_name);
    if (callable == nullptr) return false;

    PyObject* name_attribute = interned(name_string, "__name__");
    PyObject* all_name = interned(all_string, "__all__");
    // The attribute is read only when both strings exist; otherwise the error from interned stays
    // pending and the null result leads into the same exit.
    PyObject* function_name =
        name_attribute != nullptr && all_name != nullptr ? PyObject_GetAttr(callable, name_attribute) : nullptr;
    if (function_name == nullptr) {
        Py_DECREF(callable);
        return false;
    }
    if (!PyUnicode_Check(function_name)) {
        raise_error(PyExc_TypeError,
                    "'" + qualified_type_name(function_name) + "' object cannot be converted to 'PyString'");
        Py_DECREF(function_name);
        Py_DECREF(callable);
        return false;
    }

    PyObject* all = PyObject_GetAttr(module, all_name);
    if (all == nullptr) {
        // Takes the error off the interpreter to look at its type. Only AttributeError means that
        // __all__ does not exist yet; any other error is put back and ends the import.
        PyObject* error = PyErr_GetRaisedException();
        if (!PyErr_GivenExceptionMatches(error, PyExc_AttributeError)) {
            PyErr_SetRaisedException(error);
            Py_DECREF(function_name);
            Py_DECREF(callable);
            return false;
        }
        Py_DECREF(error);
        // The first function added creates the list and the later ones find it through the
        // attribute. The module holds its own reference, so all is released on both paths.
        all = PyList_New(0);
        if (all == nullptr || PyObject_SetAttr(module, all_name, all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(function_name);
            Py_DECREF(callable);
            return false;
        }
    } else if (!PyList_Check(all)) {
        raise_error(PyExc_TypeError, "'" + qualified_type_name(all) + "' object cannot be converted to 'PyList'");
        Py_DECREF(all);
        Py_DECREF(function_name);
        Py_DECREF(callable);
        return false;
    }
    if (PyList_Append(all, function_name) < 0) {
        Py_DECREF(all);
        Py_DECREF(function_name);
        Py_DECREF(callable);
        // raise_abort does not return, so the three references are dropped before it. The module
        // itself is released by the catch block in create_module.
        raise_abort("could not append __name__ to __all__");
    }
    Py_DECREF(all);
    // The result is kept until the local references are released; on success the module's
    // attribute keeps the function alive.
    const int set = PyObject_SetAttr(module, function_name, callable);
    Py_DECREF(function_name);
    Py_DECREF(callable);
    return set == 0;
}

bool add_functions(PyObject* module) {
    // This order is also the order of the names in __all__. The chain stops at the first failure
    // and leaves its error pending.
    return add_function(module, "generate_hash", &entry<generate_hash_body>, GENERATE_HASH_DOC) &&
           add_function(module, "compare_hashes", &entry<compare_hashes_body>, COMPARE_HASHES_DOC) &&
           add_function(module, "compare_data", &entry<compare_data_body>, COMPARE_DATA_DOC);
}

PyObject* create_module() {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return pending_or_system_error();
    std::int64_t expected = -1;
    // A failed exchange writes the stored identifier into expected. With interpreter 0 importing
    // first, -1 becomes 0; when 0 imports again the exchange fails, but expected is 0 and equals
    // current, so it goes on. Interpreter 1 would find expected 0, differing from current 1, and
    // gets ImportError.
    if (!module_record.interpreter_id.compare_exchange_strong(expected, current) && expected != current) {
        return raise_error(PyExc_ImportError,
                           "quorvelin does not support sub-interpreters: it was first imported by another "
                           "interpreter of this process");
    }
    // A repeated import by the same interpreter gets the same module object with a new reference,
    // and nothing is set up twice.
    if (module_record.module != nullptr) {
        Py_INCREF(module_record.module);
        return module_record.module;
    }
    PyObject* module = PyModule_Create2(&module_definition, MODULE_API_VERSION);
    if (module == nullptr) return pending_or_system_error();
    try {
        if (!add_functions(module) || PyModule_AddStringConstant(module, "__version__", QUORVELIN_VERSION) < 0) {
            Py_DECREF(module);
            return pending_or_system_error();
        }
    } catch (...) {
        // An abort thrown while functions are being added passes through here: the unfinished
        // module is released, and guarded then turns the exception into a Python one.
        Py_DECREF(module);
        throw;
    }
    // Stored only once complete, so a failed import leaves the record empty and the next one
    // starts afresh. The check is repeated because building the module calls into the interpreter,
    // which may have let another import finish first.
    if (module_record.module == nullptr) {
        module_record.module = module;
    } else {
        Py_DECREF(module);
    }
    // The record keeps the original reference and the importer receives this additional one.
    Py_INCREF(module_record.module);
    return module_record.module;
}

}  // namespace
}  // namespace quorvelin

// Goes through guarded like the other entries, so a C++ exception during import also becomes a
// Python exception.
PyMODINIT_FUNC PyInit_quorvelin(void) {
    return quorvelin::guarded([] { return quorvelin::create_module(); });
}
