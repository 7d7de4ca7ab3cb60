/*
 * Binds the arguments of a fast-call Python entry to parameter slots and reads bytes objects in
 * place. An entry binds first and then extracts each slot; both steps return false with TypeError
 * pending when the call does not fit, so the caller can return at once. Everything handed out is
 * borrowed, the slots from the argument array and the spans from the bytes objects, so none of it
 * may outlive the call. When an error message itself cannot be built, the call is aborted.
 */
#include "py_arguments.hpp"

#include <cstring>
#include <string>

#include "py_failure.hpp"

namespace quorvelin {
namespace {

std::string quoted(const char* name) {
    return std::string("'") + name + "'";
}

bool fail_unexpected_keyword(const ParameterList& parameters, PyObject* keyword) {
    PyObject* text = PyObject_Str(keyword);
    if (text == nullptr) python_api_failed();
    // Formatted by the interpreter so that a keyword which is not valid UTF-8
    // (a lone surrogate) still shows as it is.
    PyObject* message = PyUnicode_FromFormat("%s() got an unexpected keyword argument '%U'", parameters.function, text);
    Py_DECREF(text);
    if (message == nullptr) python_api_failed();
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
    return false;
}

}  // namespace

bool bind_arguments(const ParameterList& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    BoundArguments& bound) {
    // Null marks a slot as unbound; the duplicate and missing checks below both rely on it.
    bound.fill(nullptr);
    // The interpreter may set a flag bit in nargs, which PyVectorcall_NARGS masks off.
    const std::size_t positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
    if (positional > parameters.count) {
        raise_error(PyExc_TypeError, std::string(parameters.function) + "() takes " + std::to_string(parameters.count) +
                                         " positional arguments but " + std::to_string(positional) +
                                         (positional == 1 ? " was" : " were") + " given");
        return false;
    }
    for (std::size_t i = 0; i < positional; ++i) bound[i] = args[i];

    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(keyword, &length);
        if (utf8 == nullptr) {
            // The encoding error has to go first, since the TypeError raised next replaces it.
            PyErr_Clear();
            return fail_unexpected_keyword(parameters, keyword);
        }
        std::size_t match = parameters.count;
        for (std::size_t p = 0; p < parameters.count; ++p) {
            const char* name = parameters.names[p];
            // Comparing lengths first keeps memcmp inside both strings and rejects mere prefixes.
            if (std::strlen(name) == static_cast<std::size_t>(length) && std::memcmp(name, utf8, length) == 0) {
                match = p;
                break;
            }
        }
        if (match == parameters.count) return fail_unexpected_keyword(parameters, keyword);
        if (bound[match] != nullptr) {
            raise_error(PyExc_TypeError, std::string(parameters.function) + "() got multiple values for argument " +
                                             quoted(parameters.names[match]));
            return false;
        }
        // Keyword values follow the positional ones in args, in the order of kwnames. For
        // compare_hashes(x, hash_b=y), positional is 1 and k is 0, so args[1] goes to slot 1.
        bound[match] = args[positional + static_cast<std::size_t>(k)];
    }

    // Gathers all the unbound names into one message: compare_data() reports 2 missing arguments,
    // 'data_a' and 'data_b'.
    std::size_t missing_count = 0;
    std::string missing;
    for (std::size_t p = 0; p < parameters.count; ++p) {
        if (bound[p] != nullptr) continue;
        if (missing_count > 0) missing += " and ";
        missing += quoted(parameters.names[p]);
        ++missing_count;
    }
    if (missing_count > 0) {
        raise_error(PyExc_TypeError, std::string(parameters.function) + "() missing " + std::to_string(missing_count) +
                                         " required positional argument" + (missing_count == 1 ? "" : "s") + ": " +
                                         missing);
        return false;
    }
    return true;
}

bool extract_bytes(const char* parameter, PyObject* object, std::span<const std::uint8_t>& content) {
    if (PyBytes_Check(object)) {
        const char* start = PyBytes_AsString(object);
        const Py_ssize_t size = PyBytes_Size(object);
        if (start == nullptr || size < 0) python_api_failed();
        content = {reinterpret_cast<const std::uint8_t*>(start), static_cast<std::size_t>(size)};
        return true;
    }
    // The conversion error is raised first and then rewritten with the
    // parameter's name, keeping its cause.
    raise_error(PyExc_TypeError, "'" + qualified_type_name(object) + "' object cannot be converted to 'PyBytes'");
    PyObject* first = PyErr_GetRaisedException();
    PyObject* first_text = PyObject_Str(first);
    if (first_text == nullptr) {
        Py_DECREF(first);
        python_api_failed();
    }
    PyObject* message = PyUnicode_FromFormat("argument '%s': %U", parameter, first_text);
    Py_DECREF(first_text);
    if (message == nullptr) {
        Py_DECREF(first);
        python_api_failed();
    }
    PyErr_SetObject(PyExc_TypeError, message);
    Py_DECREF(message);
    // Taken back as an exception object, because a cause can only be attached to an instance.
    PyObject* second = PyErr_GetRaisedException();
    // PyException_GetCause gives a new reference or null and PyException_SetCause takes it over,
    // so nothing is released here.
    PyException_SetCause(second, PyException_GetCause(first));
    Py_DECREF(first);
    // This call takes over the reference to second.
    PyErr_SetRaisedException(second);
    return false;
}

}  // namespace quorvelin
