// Hasher: a banded fingerprint of an input fed in pieces, its length
// announced (nothing is kept) or known only at the end (the bytes are kept
// until then). The stream's state is guarded by a lock of its own, taken only
// with the GIL released or for a short step with it held, so that no thread
// ever waits for the lock while holding the GIL another needs to release it.
#include "py_hasher.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "code/code_fingerprint.hpp"
#include "driver/engine.hpp"
#include "py_tools_support.hpp"
#include "python_face/py_failure.hpp"
#include "store/base64.hpp"

namespace quorvelin::tools {
namespace {

// Pieces this long are fed with the GIL released; shorter ones cost less
// than releasing it.
constexpr std::size_t RELEASE_GIL_FROM = 4096;

// CPython cuts each of these docstrings at the "--" line: what stands before becomes the signature
// that help() and inspect show, the rest is the doc text. The first line must therefore keep the
// exact name of the type or method and end in ")", with the blank line after the dashes.
constexpr const char HASHER_DOC[] =
    "Hasher(length=None, *, spill_folder=None, memory_limit=None, code=False)\n--\n\n"
    "The banded fingerprint of an input that arrives in pieces: update() feeds them in\n"
    "order and digest() returns the same bytes as hash() of the whole input.\n\n"
    "With the total length given up front nothing is kept: memory stays small whatever\n"
    "the length. Fed more bytes than announced, update() raises ValueError; digest()\n"
    "raises ValueError until all of them arrived.\n\n"
    "Without it (a socket, a decompressor), a fingerprint depends on the total length,\n"
    "so every byte is kept until digest(): in memory up to memory_limit bytes (64 MiB\n"
    "by default), then in an unnamed temporary file in spill_folder ($TMPDIR or /tmp),\n"
    "which vanishes with the Hasher. A spill that fails raises OSError. With code=True\n"
    "(no length: the code fingerprint needs the whole input), digest() also makes the\n"
    "code fingerprint of an executable, which code_digest() returns.\n\n"
    "Example:\n"
    "    >>> h = quorvelin_tools.Hasher()\n"
    "    >>> h.update(b'a' * 1000); h.update(b'b' * 3096)\n"
    "    >>> h.digest() == quorvelin_tools.hash(b'a' * 1000 + b'b' * 3096)\n"
    "    True";
constexpr const char CODE_DIGEST_DOC[] =
    "code_digest($self, /)\n--\n\n"
    "The code fingerprint of the input, as hash_code() gives it, or None when the input\n"
    "is no x86 ELF or PE executable whose code can be read; made with digest(). Only\n"
    "for a Hasher(code=True) (ValueError otherwise).\n\n"
    "Example:\n"
    "    >>> h = quorvelin_tools.Hasher(code=True); h.update(b'abc'); h.code_digest() is None\n"
    "    True";
constexpr const char UPDATE_DOC[] =
    "update($self, data, /)\n--\n\n"
    "Feeds the next piece (any object with the buffer protocol).\n\n"
    "Example:\n"
    "    >>> h = quorvelin_tools.Hasher(6); h.update(b'abc'); h.update(memoryview(b'def'))";
constexpr const char HEXDIGEST_DOC[] =
    "hexdigest($self, /)\n--\n\n"
    "digest() as a string of hexadecimal digits.\n\n"
    "Example:\n"
    "    >>> h = quorvelin_tools.Hasher(); h.update(b'abc'); h.hexdigest()[:2]\n"
    "    '42'";
constexpr const char TEXTDIGEST_DOC[] =
    "textdigest($self, /)\n--\n\n"
    "digest() in its text form (base64), as the tool writes it in stored lines and the\n"
    "service takes it; the same as to_text(digest()).\n\n"
    "Example:\n"
    "    >>> h = quorvelin_tools.Hasher(); h.update(b'abc'); h.textdigest()[:4]\n"
    "    'QgEA'";
constexpr const char COPY_DOC[] =
    "copy($self, /)\n--\n\n"
    "A Hasher holding what this one was fed, to be fed and finished apart (as\n"
    "hashlib's copy(); a spilled one gets its own temporary file).\n\n"
    "Example:\n"
    "    >>> h = quorvelin_tools.Hasher(); h.update(b'abc'); g = h.copy(); g.update(b'd')\n"
    "    >>> g.digest() == quorvelin_tools.hash(b'abcd')\n"
    "    True";
constexpr const char DIGEST_DOC[] =
    "digest($self, /)\n--\n\n"
    "The banded fingerprint as bytes, once exactly the announced length arrived;\n"
    "the same bytes again when called again.\n\n"
    "Example:\n"
    "    >>> h = quorvelin_tools.Hasher(3); h.update(b'abc'); len(h.digest()) > 0\n"
    "    True";

// What a Hasher knows between calls, in one of two shapes that never change: length set with a
// FingerprintStream in the variant, or length empty with a HeldStream. Code that finds a
// FingerprintStream reads *length without testing it, so a new constructor must keep the two in
// step. The state ends in one of three ways, none of them undone: overfed, spill_failure or
// digest.
struct HasherState {
    // Of announced length: nothing kept.
    explicit HasherState(std::uint64_t total)
        : length(total),
          stream(std::in_place_type<FingerprintStream>, total, package_config(), FingerprintStream::Kind::Banded) {}
    // Of unknown length: the bytes kept until the end.
    HasherState(std::string spill_folder, std::uint64_t memory_limit, bool with_code)
        : stream(std::in_place_type<std::unique_ptr<HeldStream>>,
                 std::make_unique<HeldStream>(package_config(), FingerprintStream::Kind::Banded,
                                              std::move(spill_folder), memory_limit)),
          code(with_code) {}
    // The two copying constructors serve hasher_copy() and run with other.lock held, as they read
    // its counters. The twin gets a fresh lock of its own. Neither carries over a digest or a
    // spill failure, because hasher_copy() refuses a state that has one.
    HasherState(const HasherState& other, std::unique_ptr<HeldStream> held)
        : length(other.length), stream(std::move(held)), fed(other.fed), overfed(other.overfed), code(other.code) {}
    // code is left false here: hasher_new() refuses code=True together with a length, so a sized
    // state has none to hand on.
    HasherState(const HasherState& other, const FingerprintStream& sized)
        : length(other.length), stream(sized), fed(other.fed), overfed(other.overfed) {}

    // Guards what changes after construction: stream, fed, overfed, the spill fields and both
    // digests. length and code are fixed from the start and are read without it.
    std::mutex lock;
    const std::optional<std::uint64_t> length;
    // The alternative held also tells which kind of Hasher this is; feed(), digest_of() and
    // hasher_copy() branch on it.
    std::variant<FingerprintStream, std::unique_ptr<HeldStream>> stream;
    std::uint64_t fed = 0;  // every byte offered, those past the length included
    // Once true it stays true, and a copy inherits it: a Hasher fed too much can give no
    // fingerprint any more, nor can its copies.
    bool overfed = false;
    std::optional<std::string> spill_failure;  // why an unsized stream could not keep its bytes
    int spill_errno = 0;
    // Set at most once, by digest_of(), and never reset or changed after, so a pointer to its
    // contents stays good as long as the state lives. Its presence also closes the Hasher to
    // update() and copy().
    std::optional<std::vector<std::uint8_t>> digest;
    bool code = false;                   // make the code fingerprint with the digest
    std::vector<std::uint8_t> code_digest;  // empty when the input has no code
};

// state is a plain pointer because Python allocates and frees this struct as raw memory and runs
// no C++ constructor or destructor on it. hasher_new() and hasher_copy() hand it over,
// hasher_dealloc() deletes it.
struct HasherObject {
    PyObject_HEAD HasherState* state;
};

HasherState& state_of(PyObject* self) {
    return *reinterpret_cast<HasherObject*>(self)->state;
}

// The announced length (or the memory bound): an int from 1 to 2**64 - 1.
std::optional<std::uint64_t> length_argument(PyObject* object, const char* name = "length") {
    // bool is a subclass of int, so True passes this test and counts as 1.
    if (!PyLong_Check(object)) {
        raise_error(PyExc_TypeError,
                    std::string("Hasher() ") + name + " must be an int, not '" + qualified_type_name(object) + "'");
        return std::nullopt;
    }
    int overflow = 0;
    // An int beyond long long gives -1 with overflow set to 1 or -1 and no exception, so -1 alone
    // proves nothing: it can be the value -1, an overflow or an error, and the lines below tell
    // them apart.
    const long long small = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (small == -1 && PyErr_Occurred()) return std::nullopt;
    // Both ways of being below 1 end here: -5 is quoted as it is, while an int such as -2**70 has
    // no value in small and is called "a negative number". Zero is refused too, for memory_limit
    // as for length.
    if (overflow < 0 || (overflow == 0 && small < 1)) {
        raise_error(PyExc_ValueError,
                    std::string("Hasher() ") + name + " must be at least 1" +
                        (std::string(name) == "length" ? " (an empty input has no fingerprint)" : "") + ", not " +
                        (overflow < 0 ? std::string("a negative number") : std::to_string(small)));
        return std::nullopt;
    }
    if (overflow == 0) return static_cast<std::uint64_t>(small);
    // Reached only by ints from 2**63 up. 2**63 converts to 9223372036854775808; 2**64 - 1 equals
    // the error value, so the exception decides and it is accepted; 2**64 fails, and Python's own
    // error is replaced by one that names the argument.
    const unsigned long long large = PyLong_AsUnsignedLongLong(object);
    if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_error(PyExc_OverflowError, std::string("Hasher() ") + name + " does not fit in 64 bits");
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(large);
}

// Builds the C++ state completely before the Python object exists, so no Hasher is ever seen
// without a state: state_of() dereferences the pointer untested.
PyObject* hasher_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"length", "spill_folder", "memory_limit", "code", nullptr};
        PyObject* length_object = Py_None;
        FileName folder;
        PyObject* limit_object = Py_None;
        int code = 0;
        // The "$" after the first "O" makes all but length keyword-only, and "p" takes any object
        // by its truth value. The objects got through "O" are borrowed, so nothing has to be
        // released on the ways out.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O$O&Op:Hasher", const_cast<char**>(keywords), &length_object,
                                         &FileName::convert_optional, &folder, &limit_object, &code)) {
            return nullptr;
        }
        std::unique_ptr<HasherState> state;
        if (length_object != Py_None && code != 0) {
            return raise_error(PyExc_ValueError,
                               "Hasher() takes code=True only without a length (the code fingerprint needs the whole "
                               "input, which is kept only when the length is not known)");
        }
        if (length_object != Py_None) {
            // An option that would have no effect is refused instead of ignored, so that a caller
            // does not believe it is in force.
            if (folder.given() || limit_object != Py_None) {
                return raise_error(PyExc_TypeError,
                                   "Hasher() takes spill_folder and memory_limit only without a length (nothing "
                                   "is kept when the length is known)");
            }
            const auto length = length_argument(length_object);
            if (!length) return nullptr;
            state = std::make_unique<HasherState>(*length);
        } else {
            // Zero stands for "no limit given". A caller cannot ask for it, since
            // length_argument() refuses values below 1.
            std::uint64_t limit = 0;
            if (limit_object != Py_None) {
                const auto bound = length_argument(limit_object, "memory_limit");
                if (!bound) return nullptr;
                limit = *bound;
            }
            state = std::make_unique<HasherState>(folder.given() ? folder.text() : std::string(), limit, code != 0);
        }
        // Until release() below, the unique_ptr owns the state, so a failed allocation frees it,
        // together with whatever the stream holds.
        PyObject* self = allocate(type);
        if (self == nullptr) return nullptr;
        reinterpret_cast<HasherObject*>(self)->state = state.release();
        return self;
    });
}

// The type is read before the object is freed, since the pointer to it lies in the freed memory.
// Instances of a type made from a spec own a reference to it, which is given back last.
void hasher_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<HasherObject*>(self)->state;
    free_object(type, self);
    Py_DECREF(type);
}

// feed() may run without the GIL, where no Python exception can be raised, so it reports its
// outcome as one of these and hasher_update() turns it into an exception once the GIL is back.
enum class Fed : std::uint8_t { Taken, Overfed, AfterDigest, SpillFailed };

// Adds one piece under the lock, so pieces from several threads go in whole, one after the other,
// in the order in which they get the lock. The lock is dropped on return, before a caller that
// released the GIL takes it again; held across that point, it could deadlock with a thread that
// waits for it with the GIL.
Fed feed(HasherState& state, std::span<const std::uint8_t> piece) {
    const std::lock_guard hold(state.lock);
    // Even an empty piece is refused once the digest is made.
    if (state.digest) return Fed::AfterDigest;
    // A failed spill is final: part of the input is lost, so later pieces are refused with the
    // first failure's reason instead of leaving a gap in the middle.
    if (state.spill_failure) return Fed::SpillFailed;
    // Counted before the stream sees the piece, so that the error can tell the whole amount. With
    // length 6 and two pieces of 4, the second makes fed 8 and the message says 8 bytes, more than
    // the 6 announced.
    state.fed += piece.size();
    if (auto* sized = std::get_if<FingerprintStream>(&state.stream)) {
        // overfed is tested first, so that a stream which has refused a piece is not given
        // another; a later piece is only added to the count.
        if (state.overfed || !sized->update(piece)) {
            state.overfed = true;
            return Fed::Overfed;
        }
        return Fed::Taken;
    }
    const auto kept = std::get<std::unique_ptr<HeldStream>>(state.stream)->update(piece);
    if (!kept) {
        // errno is saved before anything else, as copying the reason below allocates memory and
        // may change it.
        state.spill_errno = errno;
        state.spill_failure = kept.error();
        return Fed::SpillFailed;
    }
    return Fed::Taken;
}

// OSError(errno, reason): the reason names the spill folder.
PyObject* raise_os_error_of(int error_number, const std::string& reason) {
    PyObject* error = PyObject_CallFunction(PyExc_OSError, "is", error_number, reason.c_str());
    if (error == nullptr) python_api_failed();
    // OSError picks a subclass by the error number when it is called, for example
    // FileNotFoundError for ENOENT. The exception is therefore set with the type of the object
    // made, not with OSError. PyErr_SetObject takes references of its own, so ours is dropped
    // after it.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
    return nullptr;
}

// Reads both fields without the lock. The callers come here only after feed() or digest_of() saw
// the failure under the lock, and once it is set no code path writes them again.
PyObject* raise_spill_failure(const HasherState& state) {
    return raise_os_error_of(state.spill_errno, *state.spill_failure);
}

PyObject* hasher_update(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        // The "y*" export lasts while this buffer is held, so another thread cannot resize a
        // bytearray whose bytes are being read with the GIL released.
        HeldBuffer data;
        if (!PyArg_ParseTuple(args, "y*:update", data.get())) return nullptr;
        HasherState& state = state_of(self);
        Fed fed = Fed::Taken;
        if (data.bytes().size() >= RELEASE_GIL_FROM) {
            without_gil([&] { fed = feed(state, data.bytes()); });
        } else {
            fed = feed(state, data.bytes());
        }
        if (fed == Fed::AfterDigest) {
            return raise_error(PyExc_ValueError, "update() after digest(): the fingerprint is already made");
        }
        if (fed == Fed::SpillFailed) return raise_spill_failure(state);
        if (fed == Fed::Overfed) {
            std::uint64_t total = 0;
            {
                // Other threads may have fed more since feed() returned, so the count is read
                // again under the lock, and the message may include their pieces. Only sized
                // streams report Overfed, which is why *state.length below needs no test.
                const std::lock_guard hold(state.lock);
                total = state.fed;
            }
            return raise_error(PyExc_ValueError, "Hasher fed " + std::to_string(total) + " bytes, more than the " +
                                                     std::to_string(*state.length) +
                                                     " announced; it gives no fingerprint");
        }
        Py_RETURN_NONE;
    });
}

// The fingerprint, made once; nullptr with the exception set when there is none.
const std::vector<std::uint8_t>* digest_of(HasherState& state) {
    std::optional<std::string> refusal;
    bool spill_failed = false;
    const std::vector<std::uint8_t>* digest = nullptr;
    // The last piece is scanned here (every piece, for a stream of unknown
    // length): long enough to release the GIL.
    without_gil([&] {
        // Taken inside the lambda so that it is dropped before the GIL is taken back. Two threads
        // that ask at once are served in turn, and the second finds the digest ready.
        const std::lock_guard hold(state.lock);
        if (state.digest) {
            digest = &*state.digest;
        } else if (state.spill_failure) {
            spill_failed = true;
        } else if (auto* sized = std::get_if<FingerprintStream>(&state.stream)) {
            // Tested before the shortfall: 8 bytes fed of 6 also differ from the length and would
            // otherwise be reported as too few.
            if (state.overfed) {
                refusal = "Hasher fed " + std::to_string(state.fed) + " bytes, more than the " +
                          std::to_string(*state.length) + " announced; it gives no fingerprint";
            } else if (state.fed != *state.length) {
                // Not final: nothing was finished or marked, so after 3 of 6 bytes the caller can
                // feed the other 3 and ask again.
                refusal = "Hasher fed " + std::to_string(state.fed) + " of the " + std::to_string(*state.length) +
                          " bytes announced; digest() needs all of them";
            } else {
                // finish() is reached only with fed equal to the announced length, and only once,
                // as the stored digest answers every later call.
                state.digest = sized->finish();
                check(state.digest.has_value(), "a stream fed exactly its length gives a fingerprint");
                digest = &*state.digest;
            }
        } else if (state.fed == 0) {
            refusal = "Hasher fed no bytes: an empty input has no fingerprint";
        } else {
            // Runs inside finish(), which hands it the whole kept input. When there is no code
            // fingerprint, code_digest stays empty, and hasher_code_digest() turns that into None.
            // It is written under the same lock and before the digest is set, so whoever finds a
            // digest finds this settled too.
            const auto code_of = [&](std::span<const std::uint8_t> whole) {
                auto code = code_fingerprint(whole, package_config());
                if (code) state.code_digest = serialize_banded(*code);
            };
            auto made = state.code ? std::get<std::unique_ptr<HeldStream>>(state.stream)->finish(code_of)
                                   : std::get<std::unique_ptr<HeldStream>>(state.stream)->finish();
            if (!made) {
                state.spill_errno = errno;
                // Kept like a failure in feed(): later calls of update(), digest() and copy()
                // report the same reason, and finish() is not tried a second time.
                state.spill_failure = made.error();
                spill_failed = true;
            } else {
                state.digest = std::move(made).value();
                digest = &*state.digest;
            }
        }
    });
    if (spill_failed) {
        raise_spill_failure(state);
        return nullptr;
    }
    if (refusal) {
        raise_error(PyExc_ValueError, *refusal);
        return nullptr;
    }
    return digest;
}

PyObject* hasher_digest(PyObject* self, PyObject* /*unused*/) {
    return guarded([&]() -> PyObject* {
        // The digest, once made, never changes, so it is read without the lock.
        const std::vector<std::uint8_t>* digest = digest_of(state_of(self));
        if (digest == nullptr) return nullptr;
        PyObject* result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(digest->data()),
                                                     static_cast<Py_ssize_t>(digest->size()));
        if (result == nullptr) python_api_failed();
        return result;
    });
}

PyObject* hasher_code_digest(PyObject* self, PyObject* /*unused*/) {
    return guarded([&]() -> PyObject* {
        HasherState& state = state_of(self);
        // Refused before digest_of() is called, so this mistake does not finish the stream, and
        // more pieces can still be fed.
        if (!state.code) return raise_error(PyExc_ValueError, "code_digest() needs a Hasher(code=True)");
        // Called for its effect: it makes both fingerprints if they are not made yet. After it,
        // update() is refused just as after digest().
        if (digest_of(state) == nullptr) return nullptr;
        if (state.code_digest.empty()) Py_RETURN_NONE;
        PyObject* result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(state.code_digest.data()),
                                                     static_cast<Py_ssize_t>(state.code_digest.size()));
        if (result == nullptr) python_api_failed();
        return result;
    });
}

PyObject* hasher_hexdigest(PyObject* self, PyObject* /*unused*/) {
    return guarded([&]() -> PyObject* {
        const std::vector<std::uint8_t>* digest = digest_of(state_of(self));
        if (digest == nullptr) return nullptr;
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(digest->size() * 2);
        for (const std::uint8_t byte : *digest) {
            // The high half of the byte goes first: 0x42 gives 4 and then 2, so "42". Each byte
            // makes two digits, leading zeros included, which is what the reserve above counts on.
            hex += DIGITS[byte >> 4];
            hex += DIGITS[byte & 15];
        }
        return PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size()));
    });
}

PyObject* hasher_textdigest(PyObject* self, PyObject* /*unused*/) {
    return guarded([&]() -> PyObject* {
        const std::vector<std::uint8_t>* digest = digest_of(state_of(self));
        if (digest == nullptr) return nullptr;
        const std::string text = encode_base64(*digest);
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

// The twin state is built under the lock with the GIL released, since copying a held stream may
// mean copying all its bytes. The Python object follows once the GIL is back. A Hasher that is
// overfed or still short of its length can be copied, and its twin is in the same position.
PyObject* hasher_copy(PyObject* self, PyObject* /*unused*/) {
    return guarded([&]() -> PyObject* {
        HasherState& state = state_of(self);
        std::unique_ptr<HasherState> twin;
        std::optional<std::string> failure;
        int failure_errno = 0;
        without_gil([&] {
            const std::lock_guard hold(state.lock);
            if (state.digest) {
                failure = "copy() after digest(): the fingerprint is already made";
            } else if (state.spill_failure) {
                failure_errno = state.spill_errno;
                failure = *state.spill_failure;
            } else if (auto* sized = std::get_if<FingerprintStream>(&state.stream)) {
                twin = std::make_unique<HasherState>(state, *sized);
            } else {
                auto held = std::get<std::unique_ptr<HeldStream>>(state.stream)->copy();
                if (!held) {
                    failure_errno = errno;
                    failure = held.error();
                } else {
                    twin = std::make_unique<HasherState>(state, std::move(held).value());
                }
            }
        });
        if (failure) {
            // The error number also picks the exception: the refusal after digest() leaves it at 0
            // and becomes a ValueError, a failed spill or copy of the held bytes brings its errno
            // and becomes an OSError.
            if (failure_errno != 0) return raise_os_error_of(failure_errno, *failure);
            return raise_error(PyExc_ValueError, *failure);
        }
        // The type cannot be subclassed (its spec lacks the BASETYPE flag), so this is the Hasher
        // type itself and the copy needs no further set-up.
        PyTypeObject* type = Py_TYPE(self);
        PyObject* copy = allocate(type);
        if (copy == nullptr) return nullptr;
        reinterpret_cast<HasherObject*>(copy)->state = twin.release();
        return copy;
    });
}

PyObject* hasher_length(PyObject* self, void* /*unused*/) {
    const auto& length = state_of(self).length;
    if (!length) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*length);
}

// feed() changes the count with the GIL released, so holding the GIL is not enough to read it. The
// count includes bytes that were offered but refused as too many or lost to a failed spill; pieces
// offered after the digest or after such a failure are not counted.
PyObject* hasher_received(PyObject* self, void* /*unused*/) {
    HasherState& state = state_of(self);
    std::uint64_t fed = 0;
    {
        const std::lock_guard hold(state.lock);
        fed = state.fed;
    }
    return PyLong_FromUnsignedLongLong(fed);
}

// The flags must match what each function expects: update() gets its arguments as a tuple, the
// others get a null second argument, which they ignore. The entry of nulls ends the table.
PyMethodDef hasher_methods[] = {
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hasher_update)), METH_VARARGS, UPDATE_DOC},
    {"digest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hasher_digest)), METH_NOARGS, DIGEST_DOC},
    {"hexdigest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hasher_hexdigest)), METH_NOARGS,
     HEXDIGEST_DOC},
    {"textdigest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hasher_textdigest)), METH_NOARGS,
     TEXTDIGEST_DOC},
    {"code_digest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hasher_code_digest)), METH_NOARGS,
     CODE_DIGEST_DOC},
    {"copy", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hasher_copy)), METH_NOARGS, COPY_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef hasher_getset[] = {
    {"length", &hasher_length, nullptr, "The length announced, or None.", nullptr},
    {"received", &hasher_received, nullptr, "The bytes fed so far.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot hasher_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&hasher_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&hasher_dealloc)},
    {Py_tp_methods, hasher_methods},
    {Py_tp_getset, hasher_getset},
    {Py_tp_doc, const_cast<char*>(HASHER_DOC)},
    {0, nullptr},
};

// No garbage collection flag: a Hasher holds C++ data and no Python objects, so it can be in no
// reference cycle. That must change if the state ever comes to hold a PyObject.
PyType_Spec hasher_spec = {"quorvelin_tools.Hasher", sizeof(HasherObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, hasher_slots};

}  // namespace

PyObject* make_hasher_type() {
    return PyType_FromSpec(&hasher_spec);
}

}  // namespace quorvelin::tools
