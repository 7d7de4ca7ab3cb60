// Store: a binary or text store opened for reading. The records live in a
// shared object that a search or an iterator holds for as long as it runs,
// so closing the store (which drops the Store's hold) never pulls the
// mapping from under a search running without the GIL in another thread;
// the mapping goes with the last hold.
#include "py_store.hpp"

#include <cerrno>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>

#include "io/file_content.hpp"
#include "python_face/py_failure.hpp"
#include "py_tools_support.hpp"
#include "store/search.hpp"
#include "store/store_format.hpp"
#include "store/stored_file.hpp"
#include "store/text_store.hpp"

namespace quorvelin::tools {

// Reached by its holders through a pointer to const, so that several threads can search it at
// once. Only the damage list changes after opening, and it has its own lock. The object itself is
// made non-const in open_records(), which lets the damage reporter write to it through a plain
// pointer.
struct StoreRecords {
    // As the caller gave it; used in the messages.
    std::string path;
    RecordSet records;
    // Damaged records of a binary store, reported by its reader the first
    // time one is read, from whichever thread reads it.
    mutable std::mutex damage_lock;
    // Only ever grows. Once an entry is in it, every later search() of this store raises.
    std::vector<std::string> damage;
};

namespace {

constexpr const char STORE_DOC[] =
    "Store(path)\n--\n\n"
    "A store of fingerprints written by the tool: a binary store (.qvs), read in place\n"
    "from its mapping, or a text store (one 'qv2 FINGERPRINT PATH' line per file).\n"
    "len() gives its records; iterating gives (path, fingerprint) pairs; search()\n"
    "finds the records near a fingerprint. A context manager: the store is unmapped\n"
    "on close, and any use of a closed store raises ValueError.\n\n"
    "Example:\n"
    "    >>> with quorvelin_tools.Store('known.qvs') as known:\n"
    "    ...     for score, path in known.search(quorvelin_tools.hash_file('sample.bin'), 60):\n"
    "    ...         print(score, path)";
constexpr const char SEARCH_DOC[] =
    "search($self, /, fingerprint, threshold=None, *, significance=None, small=False, limit=None,\n"
    "       code=None)\n--\n\n"
    "The records that match fingerprint (banded or plain, as bytes or its text form),\n"
    "as (score, path) tuples, best first, equal scores in the store's order: what the\n"
    "tool's match prints with the same -t, -s and --small; the first limit of them\n"
    "when limit is given. A match scores at least threshold (0 to 100) and its\n"
    "filters share at least significance standard deviations more bits than chance\n"
    "gives (0: the score alone decides). Neither given: the tool's default rule (44 and\n"
    "6); a threshold alone: the score alone decides, as match -t N. Inputs under 512\n"
    "bytes, on either side, are left out unless small is true. code is the code\n"
    "fingerprint of the same executable (hash_code): under the default rule, a record\n"
    "with one is then found by the executables rule (see match_executables), and\n"
    "reported with its content score.\n\n"
    "Example:\n"
    "    >>> known.search(quorvelin_tools.hash(data), threshold=70)\n"
    "    [(100, 'samples/a.bin'), (74, 'samples/b.bin')]";
constexpr const char CODE_DOC[] =
    "code($self, index, /)\n--\n\n"
    "The code fingerprint of record index (in the order iteration gives the records),\n"
    "or None when it has none: the tool's hash adds one for x86 ELF and PE executables.\n"
    "IndexError outside the store.\n\n"
    "Example:\n"
    "    >>> [known.code(i) is not None for i in range(len(known))]\n"
    "    [True, False]";
constexpr const char CLOSE_DOC[] =
    "close($self, /)\n--\n\n"
    "Unmaps the store (once searches running in other threads end); closing twice does\n"
    "nothing.\n\n"
    "Example:\n"
    "    >>> known = quorvelin_tools.Store('known.qvs'); known.close(); known.closed\n"
    "    True";

// The struct is raw memory to Python, which runs no C++ destructor on it, so the shared_ptr lives
// on the heap and close_store() deletes it explicitly.
struct StoreObject {
    PyObject_HEAD std::shared_ptr<const StoreRecords>* records;  // nullptr once closed
};

// Holds the Store object, not its records: each step asks for the records anew. An iterator left
// lying about therefore does not keep a closed store mapped, and its next step after close()
// raises ValueError.
struct IteratorObject {
    PyObject_HEAD PyObject* store;
    std::size_t next;
};

PyTypeObject* store_type_object = nullptr;  // made once, never released

// Why a store could not be opened, carried as plain data because open_records() runs without the
// GIL and cannot raise. file_error picks the exception in raise_open_failure(): OSError when the
// file could not be read, ValueError when it was read but its content is no usable store.
struct OpenFailure {
    int error_number = 0;  // set for a failed system call
    std::string reason;
    bool file_error = true;
};

// Opens the file, hands it to the store reader and wraps the result for sharing. It touches no
// Python object, so store_new() can call it with the GIL released.
Expected<std::shared_ptr<StoreRecords>, OpenFailure> open_records(const std::string& path) {
    using Failed = Unexpected<OpenFailure>;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return Failed{OpenFailure{errno, {}, true}};
    // A directory gets its own test so that the error is EISDIR, "is a directory", and not the
    // general refusal below.
    if (S_ISDIR(status.st_mode)) return Failed{OpenFailure{EISDIR, {}, true}};
    // A store is a regular file; opening a pipe would wait for a writer.
    if (!S_ISREG(status.st_mode)) return Failed{OpenFailure{EINVAL, "not a regular file", true}};
    // The file reader takes "-" for standard input.
    auto content = FileContent::open(path == "-" ? "./-" : path);
    if (!content) return Failed{OpenFailure{0, content.error(), true}};
    auto records = std::make_shared<StoreRecords>();
    records->path = path;
    // Damage (a record, or the store changing while read) is kept to be
    // raised; an index that cannot be used is passed over, and the search
    // reads every record, as the tool's does.
    StoreRecords* reported = records.get();
    StoredFile stored = open_stored(
        path, std::move(content).value(),
        [reported, prefix = path + ": "](const std::string& what, const std::string& reason, bool passed_over) {
            if (passed_over) return;
            // "PATH: record N" becomes "record N"; the message names the store once.
            const bool named = what.compare(0, prefix.size(), prefix) == 0;
            const std::lock_guard hold(reported->damage_lock);
            reported->damage.push_back((named ? what.substr(prefix.size()) + ": " : std::string()) + reason);
        },
        IndexUse::On);
    if (!stored.problems.empty()) {
        const StoredProblem& problem = stored.problems.front();
        return Failed{OpenFailure{
            0, problem.line == 0 ? problem.reason : "line " + std::to_string(problem.line) + ": " + problem.reason,
            false}};
    }
    // The reader gives either a store object, which reads its records as they are asked for, or a
    // list of records already decoded. Only the list is tested for being empty here.
    if (stored.store != nullptr) {
        records->records.add(std::move(stored.store));
    } else {
        if (stored.records.empty()) return Failed{OpenFailure{0, "holds no stored fingerprints", false}};
        records->records.add(std::move(stored.records));
    }
    // Done after the one add() and before anyone else can see the set. From here on the holders
    // only read it.
    records->records.seal();
    return records;
}

PyObject* raise_open_failure(const OpenFailure& failure, const std::string& path) {
    if (!failure.file_error) return raise_error(PyExc_ValueError, path + ": " + failure.reason);
    // An empty reason is passed as null, which leaves the error number alone to explain the
    // failure.
    return raise_os_error(failure.error_number, failure.reason.empty() ? nullptr : failure.reason.c_str(), path);
}

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"path", nullptr};
        FileName path;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:Store", const_cast<char**>(keywords), &FileName::convert,
                                         &path)) {
            return nullptr;
        }
        // A copy of the path as a C++ string, made while the GIL is held, so that opening needs
        // nothing from Python.
        const std::string name = path.text();
        // Lets the result be made inside the lambda and used after it, once the GIL is back and a
        // failure can be raised.
        std::optional<Expected<std::shared_ptr<StoreRecords>, OpenFailure>> opened;
        without_gil([&] { opened.emplace(open_records(name)); });
        if (!*opened) return raise_open_failure(opened->error(), name);
        // Owned by the unique_ptr until the object exists, so a failed allocation drops the
        // records and unmaps the store. From here on the records are seen as const.
        auto held = std::make_unique<std::shared_ptr<const StoreRecords>>(std::move(**opened));
        PyObject* self = allocate(type);
        if (self == nullptr) return nullptr;
        reinterpret_cast<StoreObject*>(self)->records = held.release();
        return self;
    });
}

// Drops this Store's hold and marks it closed. When no search holds the records, they are
// destroyed and unmapped right here; otherwise that happens when the last search lets go. Deleting
// a null pointer does nothing, so close(), __exit__() and the deallocator can follow each other in
// any order.
void close_store(PyObject* self) {
    auto*& records = reinterpret_cast<StoreObject*>(self)->records;
    delete records;
    records = nullptr;
}

void store_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    close_store(self);
    free_object(type, self);
    Py_DECREF(type);
}

// Python takes -1 from this slot as "an exception is set", so size leaves -1 only when the records
// were there to be counted. The None returned inside is only a mark of success for guarded() and
// is not passed on. bool(store) comes through here too, so on a closed store it raises as len()
// does.
Py_ssize_t store_length(PyObject* self) {
    Py_ssize_t size = -1;
    guarded([&]() -> PyObject* {
        const auto records = records_of_store(self);
        if (!records) return nullptr;
        size = static_cast<Py_ssize_t>(records->records.size());
        return Py_None;
    });
    return size;
}

PyObject* store_iter(PyObject* self);

// Reads and checks every argument with the GIL held, searches without it, then builds the list
// with it again. Only plain C++ values cross into the search.
PyObject* store_search(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"fingerprint", "threshold", "significance", "small", "limit", "code", nullptr};
        FingerprintArgument fingerprint;
        // The three null pointers stay null when the argument is not given, while an explicit None
        // arrives as Py_None. limit_object starts as Py_None, so for it the two cases are one.
        PyObject* threshold = nullptr;
        PyObject* significance = nullptr;
        int small = 0;
        PyObject* limit_object = Py_None;
        PyObject* code_given = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|O$OpOO:search", const_cast<char**>(keywords),
                                         &FingerprintArgument::convert, &fingerprint, &threshold, &significance, &small,
                                         &limit_object, &code_given)) {
            return nullptr;
        }
        // The largest size_t stands for "no limit".
        std::size_t limit = std::numeric_limits<std::size_t>::max();
        if (limit_object != Py_None) {
            // The -2 marks an object that is no int: it falls into the test for negatives, where
            // the type is looked at again to choose TypeError. It cannot be -1, which would be
            // mistaken for a failed conversion. An int of -1 given by the caller sets no exception
            // and ends in the ValueError.
            const long long asked = PyLong_Check(limit_object) ? PyLong_AsLongLong(limit_object) : -2;
            if (asked == -1 && PyErr_Occurred()) return nullptr;
            if (asked < 0) {
                return raise_error(PyLong_Check(limit_object) ? PyExc_ValueError : PyExc_TypeError,
                                   "search() limit must be an int of at least 0 or None");
            }
            limit = static_cast<std::size_t>(asked);
        }
        const auto rule = rule_of(threshold, significance);
        if (!rule) return nullptr;
        // This local hold is what keeps the mapping in place during the search: another thread may
        // call close() once the GIL is released below, and that drops only the Store's own hold.
        const auto records = records_of_store(self);
        if (!records) return nullptr;
        auto decoded = decoded_argument("fingerprint", fingerprint.bytes());
        if (!decoded) return nullptr;
        std::optional<BandedFingerprint> code;
        if (!code_argument("code", code_given, code)) return nullptr;
        // Joins the fingerprint and the optional code fingerprint into one query. It must outlive
        // the search, which works on a view of it.
        const auto query = with_code_argument("code", std::move(*decoded), std::move(code));
        if (!query) return nullptr;
        SearchAnswer answer;
        without_gil([&] {
            const SmallInputs small_inputs(small != 0);
            answer = sound_answer(matches_of(query->view(), records->records, *rule, small_inputs, true, limit),
                                  records->records);
        });
        // As the tool and the server refuse it: results from a store rewritten
        // in place may hold what was read as zeros.
        if (answer.store_changed) return raise_error(PyExc_ValueError, records->path + ": changed while being read");
        // Must come after the search, since the records are checked only as they are read. Damage
        // met by an earlier search or iteration counts as well, because the list is never emptied,
        // so a partial result is not passed off as a full one.
        if (!no_damage_met(*records)) return nullptr;
        const std::vector<Found>& found = answer.found;
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(found.size()));
        if (list == nullptr) python_api_failed();
        for (std::size_t m = 0; m < found.size(); ++m) {
            PyObject* path = path_object(found[m].path);
            // "N" hands our reference to path over to the tuple; "O" would add another one and
            // leak the first. PyList_SetItem below takes over item in the same way, so neither is
            // released here.
            PyObject* item = Py_BuildValue("(iN)", static_cast<int>(found[m].score), path);
            if (item == nullptr) {
                // The list still has empty slots at this point; releasing it copes with them.
                Py_DECREF(list);
                python_api_failed();
            }
            PyList_SetItem(list, static_cast<Py_ssize_t>(m), item);
        }
        return list;
    });
}

PyObject* store_code(PyObject* self, PyObject* index_object) {
    return guarded([&]() -> PyObject* {
        const auto records = records_of_store(self);
        if (!records) return nullptr;
        // As for search()'s limit, -2 marks an object that is no int and leads to the TypeError
        // below. Negative numbers do not count from the end: code(-1) raises IndexError.
        const Py_ssize_t index = PyLong_Check(index_object) ? PyLong_AsSsize_t(index_object) : -2;
        if (index == -1 && PyErr_Occurred()) return nullptr;
        if (index < 0 || static_cast<std::size_t>(index) >= records->records.size()) {
            return raise_error(PyLong_Check(index_object) ? PyExc_IndexError : PyExc_TypeError,
                               "code() takes the number of a record, from 0 to len(store) - 1");
        }
        const auto record = records->records.view(static_cast<std::size_t>(index));
        if (!record) {
            // Called for the exception it sets from the damage the reader noted; its answer is not
            // needed, as the call fails either way. The message names the first damage noted in
            // this store, which may be that of a record read earlier.
            no_damage_met(*records);
            return nullptr;
        }
        return code_object(*record);
    });
}

PyObject* store_close(PyObject* self, PyObject* /*unused*/) {
    close_store(self);
    Py_RETURN_NONE;
}

// Entering a closed store raises ValueError through records_of_store(). The new reference is
// needed because "with ... as" takes ownership of what it gets.
PyObject* store_enter(PyObject* self, PyObject* /*unused*/) {
    return guarded([&]() -> PyObject* { return records_of_store(self) ? Py_NewRef(self) : nullptr; });
}

// Returning False tells Python not to swallow an exception raised inside the with block.
PyObject* store_exit(PyObject* self, PyObject* /*args*/) {
    close_store(self);
    Py_RETURN_FALSE;
}

// Looks at the pointer directly, since records_of_store() would raise for the closed store that
// this has to report.
PyObject* store_closed(PyObject* self, void* /*unused*/) {
    return PyBool_FromLong(reinterpret_cast<StoreObject*>(self)->records == nullptr);
}

// Gives one (path, fingerprint) pair for each call. The records are held only for the step, and
// what is returned is made of Python objects, so a pair stays usable after the store is closed.
PyObject* iterator_next(PyObject* self) {
    return guarded([&]() -> PyObject* {
        auto* iterator = reinterpret_cast<IteratorObject*>(self);
        const auto records = records_of_store(iterator->store);
        if (!records) return nullptr;
        if (iterator->next >= records->records.size()) return nullptr;  // StopIteration
        const auto record = records->records.view(iterator->next);
        if (!record) {
            no_damage_met(*records);
            return nullptr;
        }
        // Moves on only after the record was read. At a damaged record the iterator raises and
        // stays there: the next call tries the same record again and does not skip it silently.
        ++iterator->next;
        PyObject* path = path_object(record->path);
        PyObject* fingerprint = fingerprint_object(*record);
        PyObject* pair = Py_BuildValue("(NN)", path, fingerprint);
        if (pair == nullptr) python_api_failed();
        return pair;
    });
}

void iterator_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before anything is taken apart, so that the garbage collector cannot visit an
    // iterator whose store is already gone. Dropping the store may in turn close it, if this was
    // the last reference.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<IteratorObject*>(self)->store);
    free_object(type, self);
    Py_DECREF(type);
}

// Visits the type as well, because instances of a type made from a spec own a reference to it.
// There is no clear slot: a Store holds no Python objects, so no cycle can lead back from it to
// the iterator.
int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<IteratorObject*>(self)->store);
    return 0;
}

// search is the only function here that takes three arguments, which METH_KEYWORDS tells Python to
// pass; the cast hides the difference, so flag and function must be changed together. code gets
// its one argument directly and not in a tuple, by METH_O.
PyMethodDef store_methods[] = {
    {"search", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&store_search)), METH_VARARGS | METH_KEYWORDS,
     SEARCH_DOC},
    {"code", &store_code, METH_O, CODE_DOC},
    {"close", &store_close, METH_NOARGS, CLOSE_DOC},
    {"__enter__", &store_enter, METH_NOARGS, "Returns the store itself."},
    {"__exit__", &store_exit, METH_VARARGS, "Closes the store; exceptions go on."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef store_getset[] = {
    {"closed", &store_closed, nullptr, "True once the store is closed.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot store_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(&store_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&store_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(&store_iter)},
    {Py_mp_length, reinterpret_cast<void*>(&store_length)},
    {Py_tp_methods, store_methods},
    {Py_tp_getset, store_getset},
    {Py_tp_doc, const_cast<char*>(STORE_DOC)},
    {0, nullptr},
};

// Without the BASETYPE flag the type cannot be subclassed, and without the garbage collection flag
// it must not hold Python objects.
PyType_Spec store_spec = {"quorvelin_tools.Store", sizeof(StoreObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, store_slots};

PyType_Slot iterator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iterator_next)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&iterator_traverse)},
    {0, nullptr},
};

// The flag against instantiation keeps StoreIterator() from being called in Python, which would
// make an iterator with no store. The garbage collection flag obliges store_iter() to allocate
// with PyObject_GC_New and the type to have a traverse function.
PyType_Spec iterator_spec = {
    "quorvelin_tools.StoreIterator", sizeof(IteratorObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    iterator_slots};

PyTypeObject* iterator_type_object = nullptr;  // made once, never released

PyObject* store_iter(PyObject* self) {
    return guarded([&]() -> PyObject* {
        if (!records_of_store(self)) return nullptr;
        // The fields of the new object are not initialised. Both are set before it is tracked,
        // because from then on the garbage collector may call iterator_traverse() on it.
        auto* iterator = PyObject_GC_New(IteratorObject, iterator_type_object);
        if (iterator == nullptr) return nullptr;
        iterator->store = Py_NewRef(self);
        iterator->next = 0;
        PyObject_GC_Track(iterator);
        return reinterpret_cast<PyObject*>(iterator);
    });
}

}  // namespace

bool is_store(PyObject* object) noexcept {
    return store_type_object != nullptr && PyObject_TypeCheck(object, store_type_object);
}

// The way to the records of a Store, for everything that uses them. Returning the shared_ptr by
// value is what adds a hold. It must be called with the GIL held, both to raise and because
// close_store() also runs under it: the pointer cannot be deleted between the test and the copy.
std::shared_ptr<const StoreRecords> records_of_store(PyObject* object) {
    if (!is_store(object)) {
        raise_error(PyExc_TypeError, "expected a Store, not '" + qualified_type_name(object) + "'");
        return nullptr;
    }
    auto* records = reinterpret_cast<StoreObject*>(object)->records;
    if (records == nullptr) {
        raise_error(PyExc_ValueError, "operation on a closed Store");
        return nullptr;
    }
    return *records;
}

// The reference is good only while the caller keeps its hold on the records.
const RecordSet& record_set(const StoreRecords& records) noexcept {
    return records.records;
}

// True when no damage has been noted so far; otherwise false with ValueError set. Three entries
// for "known.qvs" give "known.qvs: damaged store: " with the first entry and "(and 2 more damaged
// records)". The text is put together under the lock, since another thread may be adding to the
// list, and raised after it is dropped.
bool no_damage_met(const StoreRecords& records) {
    std::string message;
    {
        const std::lock_guard hold(records.damage_lock);
        if (records.damage.empty()) return true;
        message = records.path + ": damaged store: " + records.damage.front();
        if (records.damage.size() > 1) {
            message += " (and " + std::to_string(records.damage.size() - 1) + " more damaged records)";
        }
    }
    raise_error(PyExc_ValueError, message);
    return false;
}

// Gives the caller both types or neither: when the second fails, the first is released and set to
// null again. On success the caller owns one reference to each, and the two globals own another.
// They are set only at the end, so is_store() answers false until both types exist.
bool make_store_types(PyObject*& store_type, PyObject*& iterator_type) {
    store_type = PyType_FromSpec(&store_spec);
    if (store_type == nullptr) return false;
    iterator_type = PyType_FromSpec(&iterator_spec);
    if (iterator_type == nullptr) {
        Py_CLEAR(store_type);
        return false;
    }
    // Kept until the process ends: the module holds them from its first import.
    store_type_object = reinterpret_cast<PyTypeObject*>(Py_NewRef(store_type));
    iterator_type_object = reinterpret_cast<PyTypeObject*>(Py_NewRef(iterator_type));
    return true;
}

}  // namespace quorvelin::tools
