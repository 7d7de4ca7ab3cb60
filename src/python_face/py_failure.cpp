/*
 * Turns C++ failures into Python exceptions at the border between the two. Entries run through
 * call_guarded, which catches what their body throws and returns null with an exception pending.
 * Ordinary errors are set by raise_error without a throw, while a failed interpreter call goes
 * through python_api_failed and unwinds to call_guarded as an abort. If even the abort exception
 * cannot be raised, the process ends.
 */
#include "py_failure.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/check.hpp"

namespace quorvelin {
namespace {

constexpr const char ABORT_TYPE_NAME[] = "quorvelin.AbortError";
constexpr const char ABORT_TYPE_DOC[] =
    "Signals a call aborted inside the quorvelin library by a failed internal check. "
    "Like SystemExit it derives from BaseException, not Exception, so that it normally "
    "travels up to the top level and ends the interpreter.";
constexpr const char GENERIC_ABORT_MESSAGE[] = "quorvelin: call aborted";

PyObject* abort_type = nullptr;  // made once, with the GIL held, never released

[[noreturn]] void terminate_with(const char* message) noexcept {
    std::fprintf(stderr, "quorvelin: fatal: %s\n", message);
    std::fflush(stderr);
    std::abort();
}

// Returns a borrowed reference, or null with the error pending.
PyObject* abort_exception_type() {
    if (abort_type == nullptr) {
        PyObject* made = PyErr_NewExceptionWithDoc(ABORT_TYPE_NAME, ABORT_TYPE_DOC, PyExc_BaseException, nullptr);
        if (made == nullptr) return nullptr;
        // Checked again because making the type calls into the interpreter, during which another
        // call may have filled the slot; the first type stored wins.
        if (abort_type == nullptr) {
            abort_type = made;
        } else {
            Py_DECREF(made);
        }
    }
    return abort_type;
}

// Raises the abort exception with the message as its only argument; false
// when even that cannot be done.
bool raise_abort_exception(const char* message) {
    PyObject* type = abort_exception_type();
    if (type == nullptr) return false;
    PyObject* text = PyUnicode_FromStringAndSize(message, static_cast<Py_ssize_t>(std::strlen(message)));
    if (text == nullptr) return false;
    PyObject* args = PyTuple_New(1);
    if (args == nullptr) {
        Py_DECREF(text);
        return false;
    }
    // The tuple takes over the reference to text, so only args is released below.
    PyTuple_SetItem(args, 0, text);
    PyErr_SetObject(type, args);
    Py_DECREF(args);
    return true;
}

PyObject* aborted(const char* message, const char* file, unsigned line) noexcept {
    std::fprintf(stderr, "quorvelin: call aborted: %s (%s:%u)\n", message, file, line);
    std::fflush(stderr);
    // An empty message is replaced in the exception alone; the line on stderr has already been
    // printed as given.
    if (!raise_abort_exception(message[0] != '\0' ? message : GENERIC_ABORT_MESSAGE)) {
        terminate_with("could not raise the abort exception");
    }
    return nullptr;
}

}  // namespace

std::string qualified_type_name(PyObject* object) {
    PyObject* name = PyType_GetQualName(Py_TYPE(object));
    const char* utf8 = nullptr;
    Py_ssize_t length = 0;
    if (name != nullptr) utf8 = PyUnicode_AsUTF8AndSize(name, &length);
    if (utf8 == nullptr) {
        // The caller is composing an error of its own, so a failed name lookup must leave none
        // pending.
        PyErr_Clear();
        Py_XDECREF(name);
        return "<failed to extract type name>";
    }
    std::string result(utf8, static_cast<std::size_t>(length));
    Py_DECREF(name);
    return result;
}

PyObject* raise_error(PyObject* type, const std::string& message) {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    // Text that is not valid UTF-8 ends here as well, as an abort rather than as the requested
    // error.
    if (text == nullptr) python_api_failed();
    PyErr_SetObject(type, text);
    Py_DECREF(text);
    return nullptr;
}

void python_api_failed(std::source_location where) {
    PyErr_Print();
    raise_abort("Python API call failed", where);
}

PyObject* call_guarded(PyObject* (*body)(void*), void* context) noexcept {
    try {
        return body(context);
    } catch (const AbortError& failure) {
        return aborted(failure.what(), failure.where().file_name(), static_cast<unsigned>(failure.where().line()));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& failure) {
        // A plain std::exception carries no source position, so this one is reported.
        return aborted(failure.what(), __FILE__, __LINE__);
    } catch (...) {
        return aborted(GENERIC_ABORT_MESSAGE, __FILE__, __LINE__);
    }
}

}  // namespace quorvelin
