// Hasher: a banded fingerprint of an input announced by its length and fed
// in pieces. The stream's state is guarded by a lock of its own, taken only
// with the GIL released or for a short step with it held, so that no thread
// ever waits for the lock while holding the GIL another needs to release it.
#include "py_hasher.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "driver/engine.hpp"
#include "python_face/py_arguments.hpp"
#include "python_face/py_failure.hpp"
#include "py_tools_support.hpp"

namespace quorvelin::tools {
namespace {

// Pieces this long are fed with the GIL released; shorter ones cost less
// than releasing it.
constexpr std::size_t RELEASE_GIL_FROM = 4096;

constexpr const char HASHER_DOC[] =
    "Hasher(length)\n--\n\n"
    "The banded fingerprint of an input that arrives in pieces. The total length is\n"
    "given up front; update() feeds the pieces in order and digest() returns the same\n"
    "bytes as hash() of the whole input. Fed more bytes than announced, update()\n"
    "raises ValueError; digest() raises ValueError until all of them arrived.\n\n"
    "Example:\n"
    "    >>> h = quorvelin_tools.Hasher(4096)\n"
    "    >>> h.update(b'a' * 1000); h.update(b'b' * 3096)\n"
    "    >>> h.digest() == quorvelin_tools.hash(b'a' * 1000 + b'b' * 3096)\n"
    "    True";
constexpr const char UPDATE_DOC[] =
    "update($self, data, /)\n--\n\n"
    "Feeds the next piece (any object with the buffer protocol).\n\n"
    "Example:\n"
    "    >>> h = quorvelin_tools.Hasher(6); h.update(b'abc'); h.update(memoryview(b'def'))";
constexpr const char DIGEST_DOC[] =
    "digest($self, /)\n--\n\n"
    "The banded fingerprint as bytes, once exactly the announced length arrived;\n"
    "the same bytes again when called again.\n\n"
    "Example:\n"
    "    >>> h = quorvelin_tools.Hasher(3); h.update(b'abc'); len(h.digest()) > 0\n"
    "    True";

struct HasherState {
    HasherState(std::uint64_t total)
        : length(total), stream(total, package_config(), FingerprintStream::Kind::Banded) {}

    std::mutex lock;
    const std::uint64_t length;
    FingerprintStream stream;
    std::uint64_t fed = 0;  // every byte offered, those past the length included
    bool overfed = false;
    std::optional<std::vector<std::uint8_t>> digest;
};

struct HasherObject {
    PyObject_HEAD HasherState* state;
};

HasherState& state_of(PyObject* self) {
    return *reinterpret_cast<HasherObject*>(self)->state;
}

// The announced length: an int from 1 to 2**64 - 1.
std::optional<std::uint64_t> length_argument(PyObject* object) {
    if (!PyLong_Check(object)) {
        raise_error(PyExc_TypeError, "Hasher() length must be an int, not '" + qualified_type_name(object) + "'");
        return std::nullopt;
    }
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (small == -1 && PyErr_Occurred()) return std::nullopt;
    if (overflow < 0 || (overflow == 0 && small < 1)) {
        raise_error(PyExc_ValueError, "Hasher() length must be at least 1 (an empty input has no fingerprint), not " +
                                          (overflow < 0 ? std::string("a negative number") : std::to_string(small)));
        return std::nullopt;
    }
    if (overflow == 0) return static_cast<std::uint64_t>(small);
    const unsigned long long large = PyLong_AsUnsignedLongLong(object);
    if (large == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_error(PyExc_OverflowError, "Hasher() length does not fit in 64 bits");
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(large);
}

PyObject* hasher_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"length", nullptr};
        PyObject* length_object = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Hasher", const_cast<char**>(keywords), &length_object)) {
            return nullptr;
        }
        const auto length = length_argument(length_object);
        if (!length) return nullptr;
        auto state = std::make_unique<HasherState>(*length);
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        reinterpret_cast<HasherObject*>(self)->state = state.release();
        return self;
    });
}

void hasher_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<HasherObject*>(self)->state;
    type->tp_free(self);
    Py_DECREF(type);
}

enum class Fed : std::uint8_t { Taken, Overfed, AfterDigest };

Fed feed(HasherState& state, std::span<const std::uint8_t> piece) {
    const std::lock_guard hold(state.lock);
    if (state.digest) return Fed::AfterDigest;
    state.fed += piece.size();
    if (state.overfed || !state.stream.update(piece)) {
        state.overfed = true;
        return Fed::Overfed;
    }
    return Fed::Taken;
}

PyObject* hasher_update(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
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
        if (fed == Fed::Overfed) {
            std::uint64_t total = 0;
            {
                const std::lock_guard hold(state.lock);
                total = state.fed;
            }
            return raise_error(PyExc_ValueError, "Hasher fed " + std::to_string(total) + " bytes, more than the " +
                                                     std::to_string(state.length) +
                                                     " announced; it gives no fingerprint");
        }
        Py_RETURN_NONE;
    });
}

PyObject* hasher_digest(PyObject* self, PyObject* /*unused*/) {
    return guarded([&]() -> PyObject* {
        HasherState& state = state_of(self);
        std::optional<std::string> refusal;
        const std::vector<std::uint8_t>* digest = nullptr;
        // The last piece is scanned here: long enough to release the GIL.
        without_gil([&] {
            const std::lock_guard hold(state.lock);
            if (state.overfed) {
                refusal = "Hasher fed " + std::to_string(state.fed) + " bytes, more than the " +
                          std::to_string(state.length) + " announced; it gives no fingerprint";
            } else if (!state.digest && state.fed != state.length) {
                refusal = "Hasher fed " + std::to_string(state.fed) + " of the " + std::to_string(state.length) +
                          " bytes announced; digest() needs all of them";
            } else {
                if (!state.digest) state.digest = state.stream.finish();
                check(state.digest.has_value(), "a stream fed exactly its length gives a fingerprint");
                digest = &*state.digest;
            }
        });
        if (refusal) return raise_error(PyExc_ValueError, *refusal);
        // The digest, once made, never changes, so it is read without the lock.
        PyObject* result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(digest->data()),
                                                     static_cast<Py_ssize_t>(digest->size()));
        if (result == nullptr) python_api_failed();
        return result;
    });
}

PyObject* hasher_length(PyObject* self, void* /*unused*/) {
    return PyLong_FromUnsignedLongLong(state_of(self).length);
}

PyObject* hasher_received(PyObject* self, void* /*unused*/) {
    HasherState& state = state_of(self);
    std::uint64_t fed = 0;
    {
        const std::lock_guard hold(state.lock);
        fed = state.fed;
    }
    return PyLong_FromUnsignedLongLong(fed);
}

PyMethodDef hasher_methods[] = {
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hasher_update)), METH_VARARGS, UPDATE_DOC},
    {"digest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hasher_digest)), METH_NOARGS, DIGEST_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef hasher_getset[] = {
    {"length", &hasher_length, nullptr, "The length announced.", nullptr},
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

PyType_Spec hasher_spec = {"quorvelin_tools.Hasher", sizeof(HasherObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, hasher_slots};

}  // namespace

PyObject* make_hasher_type() {
    return PyType_FromSpec(&hasher_spec);
}

}  // namespace quorvelin::tools
