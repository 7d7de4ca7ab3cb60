/*
 * Turns Python call arguments into native fingerprints, file names and comparison rules, and turns
 * native results back into Python objects. Text forms are parsed first into an Expected with a
 * string error, which the argument converter raises as a ValueError. The argument checkers report
 * failure by an empty or false result with a Python exception already set, so a caller has only to
 * return. The functions that build path and fingerprint objects instead hand a failed Python call
 * to python_api_failed. These calls use the Python C API, so the thread must hold the GIL.
 */
#include "py_tools_support.hpp"

#include <cstring>

#include "python_face/py_failure.hpp"
#include "store/text_store.hpp"

namespace quorvelin::tools {

// Line ends are stripped before the form is chosen, so a line read from a file with its "\r\n"
// parses like the bare text. Only the view shrinks; the caller's characters are untouched.
Expected<Record, std::string> record_of_text(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return looks_stored(text) ? parse_stored_line(text) : record_of_base64(text, std::string());
}

// The parsed record is serialized again, so text input ends up as bytes, like an argument passed
// in binary.
Expected<std::vector<std::uint8_t>, std::string> fingerprint_of_text(std::string_view text) {
    auto record = record_of_text(text);
    if (!record) return Unexpected{record.error()};
    return serialized(record->view());
}

// A converter for the "O&" argument format: 0 means failure with an exception set.
// Py_CLEANUP_SUPPORTED means success and asks Python to call again with a null object if a later
// argument fails.
int FingerprintArgument::convert(PyObject* object, void* out) {
    auto* argument = static_cast<FingerprintArgument*>(out);
    // The clean-up call after a later argument failed: the caller's local
    // releases what it holds.
    if (object == nullptr) return 1;
    if (PyUnicode_Check(object)) {
        Py_ssize_t size = 0;
        // The UTF-8 buffer belongs to the str object and must not be freed here. The explicit size
        // keeps embedded null characters in the view. Lone surrogates make the call fail with its
        // own exception.
        const char* text = PyUnicode_AsUTF8AndSize(object, &size);
        if (text == nullptr) return 0;
        auto decoded = fingerprint_of_text(std::string_view(text, static_cast<std::size_t>(size)));
        if (!decoded) {
            raise_error(PyExc_ValueError, "not the text form of a fingerprint (base64, or a 'qv2 FINGERPRINT PATH' "
                                          "line): " + decoded.error());
            return 0;
        }
        argument->decoded_ = std::move(decoded).value();
        argument->text_ = true;
        return Py_CLEANUP_SUPPORTED;
    }
    if (PyObject_GetBuffer(object, argument->buffer_.get(), PyBUF_SIMPLE) < 0) {
        // Drops the buffer protocol's own exception so that the message below, which also mentions
        // the str form, replaces it.
        PyErr_Clear();
        raise_error(PyExc_TypeError, "a fingerprint must be a bytes-like object or its text form (str), not '" +
                                         qualified_type_name(object) + "'");
        return 0;
    }
    return Py_CLEANUP_SUPPORTED;
}

// None leaves the FileName as it was and returns plain 1, since there is nothing to clean up. A
// null object still reaches convert and its clean-up branch.
int FileName::convert_optional(PyObject* object, void* out) {
    if (object == Py_None) return 1;
    return convert(object, out);
}

int FileName::convert(PyObject* object, void* out) {
    auto* name = static_cast<FileName*>(out);
    if (object == nullptr) {  // the converter's clean-up call
        Py_CLEAR(name->encoded_);
        return 1;
    }
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(object, &encoded) == 0) return 0;
    // FSConverter returned a new reference, which this object now owns; a name from an earlier
    // conversion is released first.
    Py_XDECREF(name->encoded_);
    name->encoded_ = encoded;
    return Py_CLEANUP_SUPPORTED;
}

PyObject* allocate(PyTypeObject* type) {
    auto* make = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return make(type, 0);
}

// Gives back only the memory. Destroying members and dropping the instance's reference to a heap
// type are left to the caller.
void free_object(PyTypeObject* type, PyObject* self) {
    auto* release = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    release(self);
}

// Returns a borrowed reference: take a new one before anything can change the sequence. Anything
// but a list is treated as a tuple.
PyObject* fast_item(PyObject* sequence, Py_ssize_t i) {
    return PyList_Check(sequence) ? PyList_GetItem(sequence, i) : PyTuple_GetItem(sequence, i);
}

HashConfig package_config() noexcept {
    HashConfig config;
    config.diagnostics = false;
    return config;
}

std::optional<std::uint8_t> checked_threshold(int threshold) {
    // The range is checked before narrowing; otherwise 256 would wrap to 0 and pass as a valid
    // threshold.
    if (threshold < 0 || threshold > 100) {
        raise_error(PyExc_ValueError,
                    "threshold must be a whole number from 0 to 100, not " + std::to_string(threshold));
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(threshold);
}

namespace {

// An optional whole-number argument from low to high; nothing given is
// fallback. False with TypeError or ValueError set otherwise.
bool bounded_int(PyObject* object, const char* name, long low, long high, long fallback, long& value) {
    if (object == nullptr || object == Py_None) {
        value = fallback;
        return true;
    }
    if (!PyLong_Check(object)) {
        raise_error(PyExc_TypeError,
                    std::string(name) + " must be an int or None, not '" + qualified_type_name(object) + "'");
        return false;
    }
    int overflow = 0;
    value = PyLong_AsLongAndOverflow(object, &overflow);
    // -1 is both a legal value and the error mark, so the pending exception decides. An int too
    // large for long, such as 10**30, gives -1 with overflow set but no exception, and so gets the
    // ValueError below.
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || value < low || value > high) {
        raise_error(PyExc_ValueError, std::string(name) + " must be a whole number from " + std::to_string(low) +
                                          " to " + std::to_string(high));
        return false;
    }
    return true;
}

}  // namespace

// Keeps "not given" apart from a given value: a threshold of 0 reaches pair_rule_of as 0, while
// None arrives as nullopt. The fallbacks in least and deviations are therefore not passed on. The
// range checks make both narrowing casts lossless.
std::optional<PairRule> rule_of(PyObject* threshold, PyObject* significance) {
    const bool threshold_given = threshold != nullptr && threshold != Py_None;
    long least = 0;
    long deviations = 0;
    // The tool's bound for -s, far above any significance two filters reach.
    if (!bounded_int(threshold, "threshold", 0, 100, DEFAULT_MATCH_SCORE, least) ||
        !bounded_int(significance, "significance", 0, 1000, MATCH_SIGNIFICANCE, deviations)) {
        return std::nullopt;
    }
    const bool significance_given = significance != nullptr && significance != Py_None;
    return pair_rule_of(threshold_given ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(least)) : std::nullopt,
                        significance_given ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(deviations))
                                           : std::nullopt);
}

std::optional<Record> decoded_argument(const char* parameter, std::span<const std::uint8_t> bytes) {
    auto record = decode_record(bytes, {});
    if (!record) {
        raise_error(PyExc_ValueError, std::string(parameter) + ": " + record.error());
        return std::nullopt;
    }
    return std::move(record).value();
}

// True with code empty means no argument was given; false means an exception is set. A str is
// accepted too, through the same converter as other fingerprints.
bool code_argument(const char* parameter, PyObject* object, std::optional<BandedFingerprint>& code) {
    code.reset();
    if (object == nullptr || object == Py_None) return true;
    FingerprintArgument argument;
    if (FingerprintArgument::convert(object, &argument) == 0) return false;
    const auto bytes = argument.bytes();
    if (bytes.empty() || bytes[0] != BANDED_MAGIC) {
        raise_error(PyExc_ValueError, std::string(parameter) + ": not a code fingerprint (hash_code returns them)");
        return false;
    }
    auto decoded = deserialize_banded(bytes.data(), bytes.size());
    if (!decoded) {
        raise_error(PyExc_ValueError, std::string(parameter) + ": code fingerprint does not decode: " +
                                          decoded.error().text());
        return false;
    }
    // Rejects trailing data by comparing the input length with the size the decoded value
    // serializes to: if that is 40, an input of 41 bytes fails.
    if (bytes.size() != banded_serialized_size(*decoded)) {
        raise_error(PyExc_ValueError, std::string(parameter) + ": code fingerprint has bytes after its end");
        return false;
    }
    code = std::move(decoded).value();
    return true;
}

std::optional<Record> with_code_argument(const char* parameter, Record&& record,
                                         std::optional<BandedFingerprint>&& code) {
    // With no code to attach, the record passes through unchanged, whether plain or banded.
    if (!code) return std::move(record);
    if (!record.view().banded()) {
        raise_error(PyExc_ValueError, std::string(parameter) + ": a plain fingerprint cannot carry a code fingerprint");
        return std::nullopt;
    }
    return with_code(record.view(), std::move(*code));
}

// Returns null so that a caller can return the call directly. With error_number 0 the errno is
// None, and reason should then be given, since strerror(0) describes no failure.
PyObject* raise_os_error(int error_number, const char* reason, const std::string& path) {
    PyObject* name = path_object(path);
    PyObject* number = error_number != 0 ? PyLong_FromLong(error_number) : Py_NewRef(Py_None);
    PyObject* error = number != nullptr
                          ? PyObject_CallFunction(PyExc_OSError, "OsO", number,
                                                  reason != nullptr ? reason : std::strerror(error_number), name)
                          : nullptr;
    // The call took its own references, so both are dropped here, before the failure check.
    Py_XDECREF(number);
    Py_DECREF(name);
    if (error == nullptr) python_api_failed();
    // Calling OSError with an errno may create a subclass, such as FileNotFoundError for ENOENT,
    // so the type is taken from the instance.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    return nullptr;
}

PyObject* path_object(std::string_view path) {
    // Uses the file system encoding and its error handler. On POSIX with UTF-8, an undecodable
    // byte 0xFF becomes U+DCFF, which FileName::convert encodes back to the same byte.
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) python_api_failed();
    return text;
}

PyObject* fingerprint_object(const RecordView& record) {
    const auto bytes = serialized(record);
    // Python copies the bytes, so the local buffer may go when the function returns.
    PyObject* result =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
    if (result == nullptr) python_api_failed();
    return result;
}

PyObject* code_object(const RecordView& record) {
    // None stands for a record without a code, matching what code_argument takes as no code.
    if (!record.code) return Py_NewRef(Py_None);
    const auto bytes = serialized_code(record);
    PyObject* result =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
    if (result == nullptr) python_api_failed();
    return result;
}

}  // namespace quorvelin::tools
