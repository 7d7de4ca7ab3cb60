#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <vector>
#include <string>

#include "driver/engine.hpp"
#include "store/record.hpp"

// Headers from 3.12 on return None, True and False without a new reference,
// as those objects are immortal there; an interpreter before 3.12 counts them
// and would free None once enough such returns had taken references they did
// not own. The package's entries return them with a reference of their own.
#if defined(Py_LIMITED_API) && Py_LIMITED_API + 0 < 0x030C0000
#undef Py_RETURN_NONE
#define Py_RETURN_NONE return Py_NewRef(Py_None)
#undef Py_RETURN_TRUE
#define Py_RETURN_TRUE return Py_NewRef(Py_True)
#undef Py_RETURN_FALSE
#define Py_RETURN_FALSE return Py_NewRef(Py_False)
#endif

// The parser for formats with '#' (lengths as Py_ssize_t) in every
// interpreter the package loads in: the plain PyArg_ParseTupleAndKeywords
// takes them only from 3.13 on (before, it raises SystemError), and headers
// from 3.13 on no longer route the call here by themselves. The stable ABI
// keeps this entry point for modules built for older interpreters.
extern "C" PyAPI_FUNC(int) _PyArg_ParseTupleAndKeywords_SizeT(PyObject*, PyObject*, const char*, char**, ...);

namespace quorvelin::tools {

// A buffer filled by the "y*" converter, released when the call returns:
// held across a stretch without the GIL, so its bytes stay put.
class HeldBuffer {
public:
    HeldBuffer() = default;
    ~HeldBuffer() {
        if (view_.obj != nullptr) PyBuffer_Release(&view_);
    }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;

    Py_buffer* get() noexcept { return &view_; }
    std::span<const std::uint8_t> bytes() const noexcept {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// A fingerprint argument: any bytes-like object, or its text form (base64,
// or a stored line 'qv2 FINGERPRINT PATH' as the tool, the service and
// stores write it), for the "O&" converter.
class FingerprintArgument {
public:
    static int convert(PyObject* object, void* out);
    std::span<const std::uint8_t> bytes() const noexcept { return text_ ? std::span(decoded_) : buffer_.bytes(); }

private:
    HeldBuffer buffer_;
    std::vector<std::uint8_t> decoded_;
    bool text_ = false;
};

// The record of a text form (base64, with no path, or a stored line with
// its path; a line end after it is allowed), or why it is not one.
Expected<Record, std::string> record_of_text(std::string_view text);
// The serialised fingerprint of a text form, or why it is not one.
Expected<std::vector<std::uint8_t>, std::string> fingerprint_of_text(std::string_view text);

// A file name from PyUnicode_FSConverter (str, bytes or path-like), as the
// bytes the system calls take.
class FileName {
public:
    FileName() = default;
    ~FileName() { Py_XDECREF(encoded_); }
    FileName(const FileName&) = delete;
    FileName& operator=(const FileName&) = delete;

    // For the "O&" converter; convert_optional also takes None, as not given.
    static int convert(PyObject* object, void* out);
    static int convert_optional(PyObject* object, void* out);
    bool given() const noexcept { return encoded_ != nullptr; }
    const char* c_str() const noexcept { return PyBytes_AsString(encoded_); }
    std::string text() const {
        return {PyBytes_AsString(encoded_), static_cast<std::size_t>(PyBytes_Size(encoded_))};
    }

private:
    PyObject* encoded_ = nullptr;
};

// A new instance of one of the package's types, or nullptr with an error set;
// and the release of one. The stable ABI reaches a type's slots only through
// PyType_GetSlot.
PyObject* allocate(PyTypeObject* type);
void free_object(PyTypeObject* type, PyObject* self);

// Item i of a list or tuple from PySequence_Fast. Borrowed reference.
PyObject* fast_item(PyObject* sequence, Py_ssize_t i);

// Runs work with the GIL released. Work touches no Python object; a C++
// exception it throws is carried back and thrown again with the GIL held,
// where the entry's guard turns it into a Python exception.
template <class Work>
void without_gil(Work&& work) {
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS try { work(); } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS if (failure) std::rethrow_exception(failure);
}

// How the package fingerprints: the library's defaults, without the
// diagnostic line per input, which would go to the interpreter's standard
// error. Diagnostics never change a fingerprint.
HashConfig package_config() noexcept;

// Checks a threshold given as an argument (0 to 100); raises ValueError and
// returns nothing otherwise.
std::optional<std::uint8_t> checked_threshold(int threshold);
// The rule of a search or cluster from its threshold and significance
// arguments (nullptr or None when not given), as the tool reads -t and -s:
// neither gives the default rule, a threshold alone lets the score alone
// decide. TypeError for a value that is not an int, ValueError for a
// threshold outside 0 to 100 or a significance outside 0 to 1000.
std::optional<PairRule> rule_of(PyObject* threshold, PyObject* significance);

// The defaults the docstrings show, the tool's own.
static_assert(DEFAULT_MATCH_SCORE == 44 && MATCH_SIGNIFICANCE == 6, "docstrings and stubs show these defaults");

// A serialised fingerprint (banded or plain) given as argument parameter,
// decoded with the checks a stored one gets. Raises ValueError with the
// library's reason and returns nothing when it does not decode.
std::optional<Record> decoded_argument(const char* parameter, std::span<const std::uint8_t> bytes);

// A code fingerprint argument (what hash_code returns, or its base64), or
// None or nullptr for none: true with code set, or left empty for none;
// false with ValueError or TypeError raised.
bool code_argument(const char* parameter, PyObject* object, std::optional<BandedFingerprint>& code);
// A record with the code fingerprint given for it, when one is (ValueError
// raised and nothing returned for a plain record with one).
std::optional<Record> with_code_argument(const char* parameter, Record&& record,
                                         std::optional<BandedFingerprint>&& code);

// Raises OSError(error_number, reason, file name), the subclass the number
// maps to (FileNotFoundError, ...); error_number 0 for none (errno None), and
// reason nullptr for the system's text of the number. Returns nullptr.
PyObject* raise_os_error(int error_number, const char* reason, const std::string& path);

// A record's path as str, undecodable bytes kept as surrogates the way
// os.fsdecode keeps them. New reference.
PyObject* path_object(std::string_view path);

// A record's serialised fingerprint as bytes. New reference.
PyObject* fingerprint_object(const RecordView& record);
// A record's code fingerprint as bytes, or None. New reference.
PyObject* code_object(const RecordView& record);

}  // namespace quorvelin::tools
