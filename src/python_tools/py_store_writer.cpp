// StoreWriter: a binary store made from Python, read by the tool, the
// service and Store alike. Records are staged beside the store as the tool
// stages them; the store and its index replace what was at the path only
// when the writer is closed whole, so an interrupted writer leaves the old
// store (or none) in place.
#include "py_store_writer.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "io/system_io.hpp"
#include "py_tools_support.hpp"
#include "python_face/py_failure.hpp"
#include "store/store_file.hpp"
#include "store/store_writer.hpp"
#include "store/text_store.hpp"

namespace quorvelin::tools {
namespace {

// Gives Python a writer type whose object owns a heap WriterState: a mutex, the target path and an
// optional C++ StoreWriter. writer_new() makes the state and opens the staging in the target's
// folder, writer_add() turns its arguments into one record and stages it, and finish(), shared by
// close() and __exit__, takes the StoreWriter out and either writes it or lets it go. An empty
// optional is the closed state, tested under the mutex, so records can be added only between
// construction and the first close or block exit. Creating the staging and writing the store run
// without the GIL.
constexpr const char STORE_WRITER_DOC[] =
    "StoreWriter(path)\n--\n\n"
    "Writes a binary store (.qvs) and its index, which the tool, the service and Store\n"
    "read. add() takes each record; close() writes the store through a temporary file\n"
    "beside it and renames it over path, then its index, so that path holds the old\n"
    "store (or nothing) until the new one is whole. As a context manager the store is\n"
    "written when the block ends normally and dropped when it raises. OSError when the\n"
    "folder cannot be written.\n\n"
    "Example:\n"
    "    >>> with quorvelin_tools.StoreWriter('known.qvs') as writer:\n"
    "    ...     writer.add(quorvelin_tools.hash_file('sample.bin'), 'sample.bin')\n"
    "    >>> len(quorvelin_tools.Store('known.qvs'))\n"
    "    1";
// Python reads the part up to the -- line as the signature: $self marks the bound object and /
// ends the positional-only parameters. It has to be kept in agreement by hand with the keywords
// and format in writer_add().
constexpr const char ADD_DOC[] =
    "add($self, fingerprint, path, /, *, code=None)\n--\n\n"
    "Adds a record: a fingerprint (banded or plain, bytes or its text form) and the path\n"
    "it stands for (str, bytes or path-like; any bytes but none empty); code, the code\n"
    "fingerprint of the same executable (hash_code), for a banded fingerprint. A store\n"
    "with code fingerprints is read by this version and later ones.\n\n"
    "Example:\n"
    "    >>> writer.add(fingerprint, 'samples/a.bin')";
constexpr const char CLOSE_DOC[] =
    "close($self, /)\n--\n\n"
    "Writes the store and its index; closing again does nothing.\n\n"
    "Example:\n"
    "    >>> writer.close(); writer.closed\n"
    "    True";

// A separate heap object, since the Python object's memory comes from Python's allocator, which
// runs no C++ constructors. path is set in writer_new() and not changed later, which is why
// finish() can read it without the lock.
struct WriterState {
    std::mutex lock;
    std::string path;
    std::optional<StoreWriter> writer;  // nothing once closed or dropped
};

struct WriterObject {
    PyObject_HEAD WriterState* state;
};

WriterState& state_of(PyObject* self) {
    return *reinterpret_cast<WriterObject*>(self)->state;
}

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"path", nullptr};
        FileName path;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:StoreWriter", const_cast<char**>(keywords),
                                         &FileName::convert, &path)) {
            return nullptr;
        }
        auto state = std::make_unique<WriterState>();
        state->path = path.text();
        if (state->path.empty()) return raise_error(PyExc_ValueError, "StoreWriter() path must not be empty");
        std::optional<Expected<StoreWriter, std::string>> created;
        // The staging goes in the folder of the target because a rename cannot cross file systems.
        // Opening it here also makes an unwritable folder fail at construction and not only at
        // close().
        without_gil([&] { created.emplace(StoreWriter::create(folder_of(state->path))); });
        if (!*created) return raise_os_error(0, created->error().c_str(), state->path);
        state->writer.emplace(std::move(*created).value());
        // The object is allocated last, after every other step that can fail: until release() the
        // unique_ptr owns the state and frees it when allocation fails.
        PyObject* self = allocate(type);
        if (self == nullptr) return nullptr;
        reinterpret_cast<WriterObject*>(self)->state = state.release();
        return self;
    });
}

// The type is made on the heap, so each instance holds a reference to it; the type is read before
// the object is freed, and its reference is given up last. Deleting the state of a writer never
// closed makes no call to write_store_file(), so path is left as it was.
void writer_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<WriterObject*>(self)->state;
    free_object(type, self);
    Py_DECREF(type);
}

PyObject* writer_add(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"", "", "code", nullptr};
        FingerprintArgument fingerprint;
        FileName path;
        PyObject* code_given = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|$O:add", const_cast<char**>(keywords),
                                         &FingerprintArgument::convert, &fingerprint, &FileName::convert, &path,
                                         &code_given)) {
            return nullptr;
        }
        if (path.text().empty()) return raise_error(PyExc_ValueError, "add() path must not be empty");
        auto record = decoded_argument("fingerprint", fingerprint.bytes());
        if (!record) return nullptr;
        std::optional<BandedFingerprint> code;
        if (!code_argument("code", code_given, code)) return nullptr;
        auto decoded = record_of_serialized(serialized(record->view()), path.text());
        if (!decoded) return raise_error(PyExc_ValueError, decoded.error());
        auto named = with_code_argument("code", std::move(decoded).value(), std::move(code));
        if (!named) return nullptr;
        WriterState& state = state_of(self);
        // The lock is taken only after the arguments are converted, since a path's __fspath__ is
        // Python code that may call this same writer, and a std::mutex locked twice by one thread
        // deadlocks.
        const std::lock_guard hold(state.lock);
        if (!state.writer) return raise_error(PyExc_ValueError, "add() on a closed StoreWriter");
        if (!state.writer->add(named->view())) {
            return raise_os_error(errno, "cannot stage the record beside the store", state.path);
        }
        Py_RETURN_NONE;
    });
}

// Writes the store (commit) or drops what was staged.
PyObject* finish(PyObject* self, bool commit) {
    WriterState& state = state_of(self);
    std::optional<StoreWriter> writer;
    {
        // Moving the StoreWriter out under the lock lets one caller alone write it: a second
        // close() finds nothing and returns None, and an add() raises, even while the first is
        // still writing. reset() is needed because a moved-from optional still has a value. The
        // writer stays closed when the write fails.
        const std::lock_guard hold(state.lock);
        if (state.writer) writer.emplace(std::move(*state.writer));
        state.writer.reset();
    }
    if (!writer || !commit) Py_RETURN_NONE;
    std::optional<Expected<std::monostate, std::string>> written;
    without_gil([&] { written.emplace(write_store_file(state.path, *writer)); });
    if (!*written) return raise_os_error(0, written->error().c_str(), state.path);
    Py_RETURN_NONE;
}

PyObject* writer_close(PyObject* self, PyObject* /*unused*/) {
    return guarded([&] { return finish(self, true); });
}

PyObject* writer_enter(PyObject* self, PyObject* /*unused*/) {
    return guarded([&]() -> PyObject* {
        WriterState& state = state_of(self);
        const std::lock_guard hold(state.lock);
        if (!state.writer) return raise_error(PyExc_ValueError, "operation on a closed StoreWriter");
        return Py_NewRef(self);
    });
}

PyObject* writer_exit(PyObject* self, PyObject* args) {
    return guarded([&]() -> PyObject* {
        PyObject* kind = PyTuple_Size(args) > 0 ? PyTuple_GetItem(args, 0) : Py_None;
        // An exception in the block: what was staged is dropped.
        PyObject* done = finish(self, kind == Py_None);
        // A failed write raises out of the with statement here. After a close() inside the block,
        // finish() finds nothing left and succeeds.
        if (done == nullptr) return nullptr;
        Py_DECREF(done);
        // False lets an exception raised in the block go on to the caller.
        Py_RETURN_FALSE;
    });
}

PyObject* writer_closed(PyObject* self, void* /*unused*/) {
    WriterState& state = state_of(self);
    const std::lock_guard hold(state.lock);
    return PyBool_FromLong(!state.writer.has_value());
}

PyMethodDef writer_methods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&writer_add)), METH_VARARGS | METH_KEYWORDS,
     ADD_DOC},
    {"close", &writer_close, METH_NOARGS, CLOSE_DOC},
    {"__enter__", &writer_enter, METH_NOARGS, "Returns the writer itself."},
    {"__exit__", &writer_exit, METH_VARARGS, "Writes the store, or drops it when the block raised."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef writer_getset[] = {
    {"closed", &writer_closed, nullptr, "True once the store is written or dropped.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no tp_init: construction is complete in writer_new(), so calling __init__ again cannot
// replace a live state.
PyType_Slot writer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&writer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&writer_dealloc)},
    {Py_tp_methods, writer_methods},
    {Py_tp_getset, writer_getset},
    {Py_tp_doc, const_cast<char*>(STORE_WRITER_DOC)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type. The state holds no Python
// objects, so the type takes no part in garbage collection.
PyType_Spec writer_spec = {"quorvelin_tools.StoreWriter", sizeof(WriterObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, writer_slots};

}  // namespace

PyObject* make_store_writer_type() {
    return PyType_FromSpec(&writer_spec);
}

}  // namespace quorvelin::tools
