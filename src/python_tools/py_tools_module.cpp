// The companion package `quorvelin_tools`: banded fingerprints of buffers,
// files and streams, scores as the tool computes them, stores and their
// search, and clustering. Single-phase initialisation, like `quorvelin`.
// Every long call runs without the GIL, on the bytes of buffers held for the
// call; nothing calls back into Python meanwhile.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "code/code_fingerprint.hpp"
#include "driver/engine.hpp"
#include "io/file_content.hpp"
#include "python_face/py_failure.hpp"
#include "py_hasher.hpp"
#include "py_store.hpp"
#include "py_store_writer.hpp"
#include "py_tools_support.hpp"
#include "store/base64.hpp"
#include "store/search.hpp"
#include "store/text_store.hpp"

namespace quorvelin::tools {
namespace {

// Binds the C++ fingerprint, comparison and clustering code to Python functions and assembles the
// module from them and the types made elsewhere. A call enters through entry<Body>, which runs the
// body inside guarded(); the body parses its arguments into C++ holders, decodes fingerprints to
// Records where it takes them, does its work and builds the result. Work inside without_gil() must
// not touch Python objects, so it leaves results and failures in local variables, and an exception
// is raised once the lock is held again. The state shared between calls is module_record, through
// which create_module() hands one module to one interpreter.
constexpr int MODULE_API_VERSION = 1013;

constexpr const char MODULE_DOC[] =
    "Quorvelin for analysis pipelines: banded (size-stable) fingerprints of buffers,\n"
    "files and streams, their scores, and the search of stores made by the tool.\n"
    "Long calls release the interpreter lock, so threads hash in parallel.";

constexpr const char HASH_DOC[] =
    "hash(data, /)\n--\n\n"
    "The banded fingerprint of data (bytes, bytearray, memoryview or any other\n"
    "object with the buffer protocol, read in place) as bytes: what the tool's hash\n"
    "stores and hf_hash_banded returns. ValueError for empty data.\n\n"
    "Example:\n"
    "    >>> fingerprint = quorvelin_tools.hash(b'The quick brown fox. ' * 100)\n"
    "    >>> quorvelin_tools.compare(fingerprint, fingerprint)\n"
    "    100";
constexpr const char HASH_FILE_DOC[] =
    "hash_file(file, /)\n--\n\n"
    "The banded fingerprint of a file, equal to hash() of its content. Given a path\n"
    "(str, bytes or path-like), the file is read in pieces, so memory stays small\n"
    "whatever its size; OSError (with errno and the file name) when it cannot be read\n"
    "or changes while it is read. Given a binary file object (open(path, 'rb'), a\n"
    "socket's makefile('rb'), io.BytesIO), it is read to its end and its bytes kept\n"
    "until then, as Hasher() without a length keeps them. ValueError when it is empty;\n"
    "TypeError for a file opened in text mode.\n\n"
    "Example:\n"
    "    >>> fingerprint = quorvelin_tools.hash_file(pathlib.Path('sample.bin'))\n"
    "    >>> with open('sample.bin', 'rb') as f:\n"
    "    ...     quorvelin_tools.hash_file(f) == fingerprint\n"
    "    True";
constexpr const char HASH_CODE_DOC[] =
    "hash_code(data, /)\n--\n\n"
    "The code fingerprint of an executable (an x86 or x86-64 ELF file, or a PE image\n"
    "for either), as bytes: a banded fingerprint of its instructions in which branch\n"
    "targets, addresses and alignment padding are written as their kind, so that a\n"
    "rebuild or the next release of a program scores higher than its bytes do.\n"
    "Compared with compare() and match() as any banded fingerprint; what\n"
    "hf_hash_code returns. ValueError, saying why, when data holds no x86 code that\n"
    "can be read (not ELF or PE, malformed, another processor, no executable section).\n\n"
    "Example:\n"
    "    >>> code = quorvelin_tools.hash_code(pathlib.Path('/bin/true').read_bytes())\n"
    "    >>> quorvelin_tools.compare(code, code)\n"
    "    100";
constexpr const char HASH_CODE_FILE_DOC[] =
    "hash_code_file(path, /)\n--\n\n"
    "hash_code() of the file at path (str, bytes or path-like), mapped rather than\n"
    "copied. OSError (with the file name) when it cannot be read or shrinks while it\n"
    "is read; ValueError as hash_code().\n\n"
    "Example:\n"
    "    >>> old = quorvelin_tools.hash_code_file('/usr/lib/llvm-15/bin/clang')\n"
    "    >>> new = quorvelin_tools.hash_code_file('/usr/lib/llvm-16/bin/clang')\n"
    "    >>> quorvelin_tools.match(old, new)  # doctest: +SKIP";
constexpr const char TO_TEXT_DOC[] =
    "to_text(fingerprint, /, path=None)\n--\n\n"
    "The text form of a fingerprint: base64, as the service takes it; with a path, the\n"
    "stored line ('qv2 FINGERPRINT PATH', 'qv1' for a plain fingerprint, the path\n"
    "escaped) that the tool writes, text stores hold and Store reads.\n\n"
    "Example:\n"
    "    >>> line = quorvelin_tools.to_text(fingerprint, 'samples/a.bin')\n"
    "    >>> line.split(' ')[0]\n"
    "    'qv2'";
constexpr const char FROM_TEXT_DOC[] =
    "from_text(text, /, *, with_path=False)\n--\n\n"
    "The fingerprint (bytes) of a text form: base64, or a stored line. With with_path,\n"
    "a (fingerprint, path) tuple, the path None for base64. ValueError when the text\n"
    "does not decode. Every function that takes a fingerprint also takes its text form.\n\n"
    "Example:\n"
    "    >>> quorvelin_tools.from_text(quorvelin_tools.to_text(fingerprint)) == fingerprint\n"
    "    True";
constexpr const char COMPARE_DOC[] =
    "compare(a, b, /)\n--\n\n"
    "The score, 0 to 100, of two fingerprints: banded ones at the finest modulus\n"
    "both carry (0 when their sizes are more than about twice apart), a plain one\n"
    "against the better half of a banded one, two plain ones as they are: as the\n"
    "tool's compare. ValueError when either does not decode.\n\n"
    "Example:\n"
    "    >>> quorvelin_tools.compare(quorvelin_tools.hash(old), quorvelin_tools.hash(new))\n"
    "    87";
constexpr const char COMPARE_AT_LEAST_DOC[] =
    "compare_at_least(a, b, /, threshold)\n--\n\n"
    "compare(a, b) when it is at least threshold (0 to 100), else None; found faster,\n"
    "as most pairs are passed over on their bit counts alone. The score alone decides:\n"
    "search() and cluster() also ask for significance above chance.\n\n"
    "Example:\n"
    "    >>> quorvelin_tools.compare_at_least(fa, fb, threshold=60) is None\n"
    "    True";
constexpr const char MATCH_DOC[] =
    "match(a, b, /, threshold=None, *, significance=None)\n--\n\n"
    "compare(a, b) when the pair is a match, else None: by default when the score is\n"
    "at least 44 and the filters share at least 6 standard deviations more bits\n"
    "than those of unrelated inputs would (see significance()); threshold and\n"
    "significance change the two numbers as the tool's -t and -s do (a threshold\n"
    "alone: the score alone decides). Store.search() and cluster() report the pairs\n"
    "this reports, leaving out inputs under 512 bytes unless asked. ValueError when\n"
    "either does not decode or a number is out of range.\n\n"
    "Example:\n"
    "    >>> quorvelin_tools.match(quorvelin_tools.hash(old), quorvelin_tools.hash(new))\n"
    "    87";
constexpr const char MATCH_EXECUTABLES_DOC[] =
    "match_executables(a, b, /, a_code=None, b_code=None)\n--\n\n"
    "The rule for two executables, as the C library's hf_match_executables and the\n"
    "tool's default rule for records with code: (match, content score, code score),\n"
    "where a and b are banded fingerprints (hash) and a_code and b_code the code\n"
    "fingerprints of the same files (hash_code), or None for a file without code. A\n"
    "match when the content scores at least 32 with 16 standard deviations above\n"
    "chance, or the code scores at least 32 with 6, the code counting only when both\n"
    "instruction streams are 4096 bytes or longer; the code score is None unless both\n"
    "code fingerprints are given. ValueError when one does not decode or a or b is\n"
    "plain.\n\n"
    "Example:\n"
    "    >>> quorvelin_tools.match_executables(fa, fb, ca, cb)\n"
    "    (True, 21, 64)";
constexpr const char SIGNIFICANCE_DOC[] =
    "significance(a, b, /)\n--\n\n"
    "How many standard deviations more bits the filters of two fingerprints share\n"
    "than those of unrelated inputs with as many bits set would, rounded down: 0 at\n"
    "or below chance, for an empty or a full filter, and for banded fingerprints\n"
    "whose sizes are more than about twice apart. Half-full filters (random or\n"
    "compressed data, and hex or base64 text of it) score in the forties and\n"
    "fifties against each other by chance, with a significance near 0; near-copies\n"
    "lie tens of deviations above chance. ValueError when either does not decode.\n\n"
    "Example:\n"
    "    >>> quorvelin_tools.significance(fa, fb) >= 6\n"
    "    True";
constexpr const char CONTAINMENT_DOC[] =
    "containment(a, b, /)\n--\n\n"
    "How much of one input lies inside the other, for two banded fingerprints whose\n"
    "sizes are within about twice each other: (share, significance, inside), where\n"
    "share is the percent, 0 to 100, of one side's features found in the other's\n"
    "filter (the side with fewer, 'a' or 'b', given as inside), and significance is\n"
    "significance(a, b), how far above chance the two filters agree. Unrelated\n"
    "random or compressed data shows shares in the forties by chance, with a\n"
    "significance near 0; the library's default rule asks for a share of at least\n"
    "90 and a significance of at least 12 (hf_containment). Sizes further apart give\n"
    "(0, 0, None). ValueError when either does not decode, or is a plain\n"
    "fingerprint, which records no modulus.\n\n"
    "Example:\n"
    "    >>> quorvelin_tools.containment(quorvelin_tools.hash(part), quorvelin_tools.hash(whole))\n"
    "    (100, 61, 'a')";
constexpr const char CLUSTER_DOC[] =
    "cluster(source, /, threshold=None, *, significance=None, small=False)\n--\n\n"
    "Every matching pair among the records of a Store or a sequence of fingerprints,\n"
    "and the groups the pairs join, as the tool's cluster finds them with the same -t,\n"
    "-s and --small (see Store.search for what a match is).\n"
    "Returns (pairs, groups): pairs as (score, a, b) tuples with a before b in the\n"
    "source, in the tool's order; groups as lists of two or more members, largest\n"
    "first. Members are paths for a Store, indexes for a sequence. Inputs under 512\n"
    "bytes are left out unless small is true.\n\n"
    "Example:\n"
    "    >>> pairs, groups = quorvelin_tools.cluster([fa, fb, fc], threshold=60)\n"
    "    >>> pairs, groups\n"
    "    ([(81, 0, 2)], [[0, 2]])";

// One interpreter per process, as for `quorvelin`: the types are shared.
struct ModuleRecord {
    // -1 means that no interpreter has claimed the module yet. create_module() changes it once and
    // does not set it back, even when filling the module fails.
    std::atomic<std::int64_t> interpreter_id{-1};
    PyObject* module = nullptr;  // one owned reference, kept until the process ends
};
ModuleRecord module_record;

// Copies the vector into a new bytes object, so the vector need not outlive it. A failed
// allocation is handed to python_api_failed() here, so callers pass the result on without a test
// of their own.
PyObject* bytes_object(const std::vector<std::uint8_t>& bytes) {
    PyObject* result =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
    if (result == nullptr) python_api_failed();
    return result;
}

PyObject* hash_body(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"", nullptr};
    // Holding the buffer for the whole call keeps its memory in place while other Python threads
    // run; a bytearray, for one, refuses to be resized while a buffer is exported.
    HeldBuffer data;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:hash", const_cast<char**>(keywords), data.get())) {
        return nullptr;
    }
    if (data.bytes().empty())
        return raise_error(PyExc_ValueError, "hash() of empty data: an empty input has no fingerprint");
    std::vector<std::uint8_t> serialized;
    // An exception cannot be set without the GIL, so the lambda records the error here and it is
    // raised below.
    std::optional<BandedError> failure;
    without_gil([&] {
        auto banded = generate_banded(data.bytes(), package_config());
        if (banded) {
            serialized = serialize_banded(*banded);
        } else {
            failure = banded.error();
        }
    });
    if (failure) return raise_error(PyExc_ValueError, "cannot fingerprint: " + failure->text());
    return bytes_object(serialized);
}

// Maps a FileError to a Python exception: an empty file is a ValueError, as hash() gives for empty
// data, and the rest are OSErrors with the path. Where errno already describes the failure
// (EISDIR, or an unreadable file with errno set) no message of our own goes along; otherwise a
// fixed text is given.
PyObject* raise_file_error(const FileError& failure, const FileName& path) {
    switch (failure.kind) {
        case FileError::Kind::Empty:
            return raise_error(PyExc_ValueError, path.text() + ": empty file: an empty input has no fingerprint");
        case FileError::Kind::NotRegular:
            return raise_os_error(failure.errno_value, failure.errno_value == EISDIR ? nullptr : "not a regular file",
                                  path.text());
        case FileError::Kind::Changed:
            return raise_os_error(failure.errno_value, "changed while being read; no fingerprint", path.text());
        case FileError::Kind::Unreadable: break;
    }
    return raise_os_error(failure.errno_value, failure.errno_value != 0 ? nullptr : "cannot be read", path.text());
}

// A binary file object read to its end through its read(), its bytes kept
// until then.
PyObject* hash_file_object(PyObject* file) {
    // 1 MiB is asked for at a time; read() may give less, and only an empty piece is taken as the
    // end. A BytesIO of 2.5 MiB thus takes four calls: 1 MiB, 1 MiB, 0.5 MiB and empty.
    constexpr Py_ssize_t PIECE = Py_ssize_t{1} << 20;
    HeldStream stream(package_config(), FingerprintStream::Kind::Banded, std::string(), 0);
    while (true) {
        PyObject* piece = PyObject_CallMethod(file, "read", "n", PIECE);
        if (piece == nullptr) return nullptr;
        // Tested before asking for a buffer, as str offers none and would end in the less exact
        // message below.
        if (PyUnicode_Check(piece)) {
            Py_DECREF(piece);
            return raise_error(PyExc_TypeError,
                               "hash_file() needs a binary file object (opened with 'rb'), not one in text mode");
        }
        HeldBuffer bytes;
        // None is tested first because it leaves no error set; a failed PyObject_GetBuffer() does
        // set one, which is cleared so that the TypeError below replaces it.
        if (piece == Py_None || PyObject_GetBuffer(piece, bytes.get(), PyBUF_SIMPLE) < 0) {
            // A non-blocking file with nothing ready reads None.
            if (piece != Py_None) PyErr_Clear();
            Py_DECREF(piece);
            return raise_error(PyExc_TypeError, "hash_file() needs a file object whose read() gives bytes");
        }
        const bool end = bytes.bytes().empty();
        std::optional<std::string> failure;
        int error_number = 0;
        if (!end) {
            without_gil([&] {
                if (auto kept = stream.update(bytes.bytes()); !kept) {
                    // errno is taken straight after the failing call, before anything else on this
                    // thread can overwrite it.
                    error_number = errno;
                    failure = kept.error();
                }
            });
        }
        // The piece can be given up while bytes is still in scope, since a filled Py_buffer holds
        // its own reference to its object.
        Py_DECREF(piece);
        if (failure) return raise_os_error(error_number, failure->c_str(), std::string());
        if (end) break;
    }
    // The first read() already gave the end. This is refused before finish(), so that an empty
    // stream raises the same ValueError as an empty file given by path.
    if (stream.received() == 0) {
        return raise_error(PyExc_ValueError, "hash_file() of an empty file: an empty input has no fingerprint");
    }
    std::optional<Expected<std::vector<std::uint8_t>, std::string>> made;
    int error_number = 0;
    without_gil([&] {
        made.emplace(stream.finish());
        error_number = errno;
    });
    if (!*made) return raise_os_error(error_number, made->error().c_str(), std::string());
    return bytes_object(**made);
}

PyObject* hash_file_body(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"", nullptr};
    PyObject* file = nullptr;
    // Taken as a plain object, not through FileName::convert, because the choice between path and
    // file object has to come first; convert() is called by hand further down.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:hash_file", const_cast<char**>(keywords), &file)) {
        return nullptr;
    }
    // Anything with read() that is not a path is a file object.
    if (!PyUnicode_Check(file) && !PyBytes_Check(file) && PyObject_HasAttrString(file, "read") &&
        !PyObject_HasAttrString(file, "__fspath__")) {
        // An object with both read() and __fspath__ goes the other way and is opened by its path,
        // so its current read position plays no part.
        return hash_file_object(file);
    }
    FileName path;
    if (FileName::convert(file, &path) == 0) return nullptr;
    std::optional<Expected<std::vector<std::uint8_t>, FileError>> made;
    without_gil(
        [&] { made.emplace(fingerprint_file(path.c_str(), package_config(), FingerprintStream::Kind::Banded)); });
    if (!*made) return raise_file_error(made->error(), path);
    return bytes_object(**made);
}

PyObject* no_code(const CodeProblem& problem, const std::string& subject) {
    return raise_error(PyExc_ValueError, subject + "no code fingerprint: " + problem.text());
}

// Follows the same steps as hash_body(), but has no test of its own for empty data:
// code_fingerprint() decides on it, and a CodeProblem becomes a ValueError.
PyObject* hash_code_body(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"", nullptr};
    HeldBuffer data;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:hash_code", const_cast<char**>(keywords), data.get())) {
        return nullptr;
    }
    std::vector<std::uint8_t> serialized;
    std::optional<CodeProblem> failure;
    without_gil([&] {
        auto banded = code_fingerprint(data.bytes(), package_config());
        if (banded) {
            serialized = serialize_banded(*banded);
        } else {
            failure = banded.error();
        }
    });
    if (failure) return no_code(*failure, std::string());
    return bytes_object(serialized);
}

PyObject* hash_code_file_body(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"", nullptr};
    FileName path;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:hash_code_file", const_cast<char**>(keywords),
                                     &FileName::convert, &path)) {
        return nullptr;
    }
    std::vector<std::uint8_t> serialized;
    std::optional<CodeProblem> failure;
    std::optional<std::string> unreadable;
    int error_number = 0;
    // Three outcomes leave the lambda: unreadable becomes an OSError, failure a ValueError, and
    // with neither set serialized is the result.
    without_gil([&] {
        // FileContent reads "-" as standard input; here it names a file.
        auto content = FileContent::open(path.text() == "-" ? "./-" : path.text());
        if (!content) {
            error_number = errno;
            unreadable = content.error();
            return;
        }
        auto banded = code_fingerprint(content->bytes(), package_config());
        // Asked after the bytes were read and before either result is used: a file cut short
        // during the read may have given a fingerprint, or a code problem, that describes no real
        // content. No errno goes with it, so error_number stays 0.
        if (content->shrank()) {
            unreadable = "shrank while being read; no fingerprint";
        } else if (banded) {
            serialized = serialize_banded(*banded);
        } else {
            failure = banded.error();
        }
    });
    // The error names the path as the caller gave it, so '-' and not './-'.
    if (unreadable) return raise_os_error(error_number, unreadable->c_str(), path.text());
    if (failure) return no_code(*failure, path.text() + ": ");
    return bytes_object(serialized);
}

PyObject* text_object(const std::string& text) {
    PyObject* result = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (result == nullptr) python_api_failed();
    return result;
}

PyObject* to_text_body(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"", "path", nullptr};
    FingerprintArgument fingerprint;
    PyObject* path_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|O:to_text", const_cast<char**>(keywords),
                                     &FingerprintArgument::convert, &fingerprint, &path_object)) {
        return nullptr;
    }
    // Decoding comes first even without a path, so that bytes which are no fingerprint raise
    // ValueError instead of being encoded; the base64 is then made from the given bytes, not from
    // the record.
    auto record = decoded_argument("fingerprint", fingerprint.bytes());
    if (!record) return nullptr;
    if (path_object == Py_None) return text_object(encode_base64(fingerprint.bytes()));
    FileName path;
    if (FileName::convert(path_object, &path) == 0) return nullptr;
    if (path.text().empty()) return raise_error(PyExc_ValueError, "to_text() path must not be empty");
    // format_stored_line() takes a record, so the fingerprint is serialized again and joined with
    // the path into a new one; writer_add() builds its records the same way.
    auto named = record_of_serialized(serialized(record->view()), path.text());
    if (!named) return raise_error(PyExc_ValueError, named.error());
    return text_object(format_stored_line(named->view()));
}

PyObject* from_text_body(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"", "with_path", nullptr};
    // Points into the argument object, which args keeps alive for the call, so it is not freed
    // here. The # in the format also returns the length, so text with a NUL inside is passed on
    // whole.
    const char* text = nullptr;
    Py_ssize_t size = 0;
    int with_path = 0;
    if (!_PyArg_ParseTupleAndKeywords_SizeT(args, kwargs, "s#|$p:from_text", const_cast<char**>(keywords), &text,
                                            &size, &with_path)) {
        return nullptr;
    }
    auto record = record_of_text(std::string_view(text, static_cast<std::size_t>(size)));
    if (!record) {
        return raise_error(PyExc_ValueError, "not the text form of a fingerprint (base64, or a 'qv2 FINGERPRINT "
                                             "PATH' line): " + record.error());
    }
    PyObject* fingerprint = bytes_object(serialized(record->view()));
    if (!with_path) return fingerprint;
    // Base64 carries no path.
    PyObject* path = record->view().path.empty() ? Py_NewRef(Py_None) : path_object(record->view().path);
    // N hands both references over to the tuple; with O they would have to be dropped here
    // afterwards.
    return Py_BuildValue("(NN)", fingerprint, path);
}

// Binds (a, b) and, with at_least, a threshold, and decodes both.
struct ComparedPair {
    // Empty until compared_pair() has decoded them; both are set when it returns true, so callers
    // may dereference them.
    std::optional<Record> a;
    std::optional<Record> b;
    std::uint8_t threshold = 0;
};

// Shared argument handling of compare(), compare_at_least(), significance() and containment(). On
// false an exception is set and the caller has only to return nullptr.
bool compared_pair(PyObject* args, PyObject* kwargs, const char* name, bool at_least, ComparedPair& pair) {
    static const char* plain_keywords[] = {"", "", nullptr};
    static const char* threshold_keywords[] = {"", "", "threshold", nullptr};
    FingerprintArgument a;
    FingerprintArgument b;
    int threshold = 0;
    // Gives 'O&O&i:compare_at_least' or, say, 'O&O&:compare'; the part after the colon is the
    // function name in Python's error messages.
    const std::string format = (at_least ? "O&O&i:" : "O&O&:") + std::string(name);
    const auto convert = &FingerprintArgument::convert;
    const bool bound = at_least ? PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(),
                                                              const_cast<char**>(threshold_keywords), convert, &a,
                                                              convert, &b, &threshold)
                                : PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(),
                                                              const_cast<char**>(plain_keywords), convert, &a,
                                                              convert, &b);
    if (!bound) return false;
    // The range is checked before decoding, so when both the threshold and a fingerprint are bad,
    // the threshold is reported.
    if (at_least) {
        const auto least = checked_threshold(threshold);
        if (!least) return false;
        pair.threshold = *least;
    }
    pair.a = decoded_argument("a", a.bytes());
    if (!pair.a) return false;
    pair.b = decoded_argument("b", b.bytes());
    return pair.b.has_value();
}

PyObject* compare_body(PyObject* args, PyObject* kwargs) {
    ComparedPair pair;
    if (!compared_pair(args, kwargs, "compare", false, pair)) return nullptr;
    return PyLong_FromLong(record_score(pair.a->view(), pair.b->view()));
}

PyObject* compare_at_least_body(PyObject* args, PyObject* kwargs) {
    ComparedPair pair;
    if (!compared_pair(args, kwargs, "compare_at_least", true, pair)) return nullptr;
    // A significance of 0 in the rule leaves the score alone to decide. With threshold 60, a pair
    // scoring 59 gives None and one scoring 60 gives 60.
    const auto score =
        record_score_at_least(pair.a->view(), pair.b->view(), PairRule{ReachTable(pair.threshold), 0});
    if (!score) Py_RETURN_NONE;
    return PyLong_FromLong(*score);
}

PyObject* match_body(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"", "", "threshold", "significance", nullptr};
    FingerprintArgument a;
    FingerprintArgument b;
    // Kept as objects, nullptr when left out, because rule_of() has to tell an absent number from
    // a given one: a threshold given alone makes the score alone decide, while neither given means
    // the defaults.
    PyObject* threshold = nullptr;
    PyObject* significance = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|O$O:match", const_cast<char**>(keywords),
                                     &FingerprintArgument::convert, &a, &FingerprintArgument::convert, &b, &threshold,
                                     &significance)) {
        return nullptr;
    }
    const auto rule = rule_of(threshold, significance);
    if (!rule) return nullptr;
    const auto first = decoded_argument("a", a.bytes());
    if (!first) return nullptr;
    const auto second = decoded_argument("b", b.bytes());
    if (!second) return nullptr;
    const auto score = record_score_at_least(first->view(), second->view(), *rule);
    if (!score) Py_RETURN_NONE;
    return PyLong_FromLong(*score);
}

PyObject* match_executables_body(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"", "", "a_code", "b_code", nullptr};
    FingerprintArgument a;
    FingerprintArgument b;
    PyObject* a_code_given = nullptr;
    PyObject* b_code_given = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O&|OO:match_executables", const_cast<char**>(keywords),
                                     &FingerprintArgument::convert, &a, &FingerprintArgument::convert, &b,
                                     &a_code_given, &b_code_given)) {
        return nullptr;
    }
    const auto first = decoded_argument("a", a.bytes());
    if (!first) return nullptr;
    const auto second = decoded_argument("b", b.bytes());
    if (!second) return nullptr;
    // A plain fingerprint decodes without an error, so its kind needs this test of its own. The
    // list holds pointers, so no record is copied.
    for (const auto& [name, record] : {std::pair{"a", &first}, std::pair{"b", &second}}) {
        if (!(*record)->view().banded()) {
            return raise_error(PyExc_ValueError, std::string(name) + ": the executables rule takes banded fingerprints");
        }
    }
    std::optional<BandedFingerprint> a_code;
    std::optional<BandedFingerprint> b_code;
    // A code left out or given as None leaves its optional empty and is no error; only one that
    // fails to decode ends the call here.
    if (!code_argument("a_code", a_code_given, a_code) || !code_argument("b_code", b_code_given, b_code)) {
        return nullptr;
    }
    const RecordView x = first->view();
    const RecordView y = second->view();
    const MatchVerdict content{false, record_score(x, y), record_significance(x, y)};
    // This value from the content alone stands unless both codes are given.
    bool match = content.score >= EXECUTABLE_CONTENT_SCORE && content.significance >= EXECUTABLE_CONTENT_SIGNIFICANCE;
    PyObject* code_score = nullptr;
    if (a_code && b_code) {
        // With both codes the verdict is formed again from content and code together; the lengths
        // go in because short instruction streams do not count. In the docstring's example the
        // content score of 21 misses the 32 asked for, but the code score of 64 passes, so the
        // result is True when the code's significance and both lengths suffice as well.
        const MatchVerdict code =
            banded_match(a_code->view(), b_code->view(), EXECUTABLE_CODE_SCORE, EXECUTABLE_CODE_SIGNIFICANCE);
        match = executables_match(content, code, a_code->length, b_code->length);
        code_score = PyLong_FromLong(code.score);
        if (code_score == nullptr) return nullptr;
    } else {
        code_score = Py_NewRef(Py_None);
    }
    // O takes its own reference to True or False, while N hands over code_score, which is a new
    // reference on both branches.
    return Py_BuildValue("(OiN)", match ? Py_True : Py_False, static_cast<int>(content.score), code_score);
}

PyObject* significance_body(PyObject* args, PyObject* kwargs) {
    ComparedPair pair;
    if (!compared_pair(args, kwargs, "significance", false, pair)) return nullptr;
    return PyLong_FromUnsignedLong(record_significance(pair.a->view(), pair.b->view()));
}

PyObject* containment_body(PyObject* args, PyObject* kwargs) {
    ComparedPair pair;
    if (!compared_pair(args, kwargs, "containment", false, pair)) return nullptr;
    // Both records have to be banded before the views below are built from their band, fine and
    // coarse fields; a plain one would get that far, since decoding accepts it.
    for (const auto& [name, record] : {std::pair{"a", &pair.a}, std::pair{"b", &pair.b}}) {
        if (!(*record)->view().banded()) {
            return raise_error(PyExc_ValueError, std::string(name) +
                                                     ": a plain fingerprint records no modulus; containment takes "
                                                     "banded fingerprints (hash())");
        }
    }
    const RecordView a = pair.a->view();
    const RecordView b = pair.b->view();
    const Containment found = banded_containment(BandedView{a.length, a.band, a.fine, a.coarse},
                                                 BandedView{b.length, b.band, b.fine, b.coarse});
    // Null when found.inside names neither direction; for sizes too far apart the result is then
    // (0, 0, None).
    const char* inside = found.inside == Inside::FirstInSecond   ? "a"
                         : found.inside == Inside::SecondInFirst ? "b"
                                                                 : nullptr;
    // Two calls because the formats differ: s builds a str from the letter, O passes None through.
    // The casts matter, as the arguments are variadic and i and k read exactly an int and an
    // unsigned long.
    PyObject* result = inside != nullptr
                           ? Py_BuildValue("(iks)", static_cast<int>(found.share),
                                           static_cast<unsigned long>(found.significance), inside)
                           : Py_BuildValue("(ikO)", static_cast<int>(found.share),
                                           static_cast<unsigned long>(found.significance), Py_None);
    if (result == nullptr) python_api_failed();
    return result;
}

// The records a cluster runs over: a store's, or those of a sequence of
// fingerprints, held for the call.
struct ClusterSource {
    // Shared ownership, so the records outlive a close() of the Store from another thread while
    // the search runs without the GIL.
    std::shared_ptr<const StoreRecords> store;
    RecordSet own;
    // The reference points into this object or into the store it holds, so the ClusterSource has
    // to outlive it.
    const RecordSet& records() const { return store != nullptr ? record_set(*store) : own; }
};

// Fills one of the two members of source, and returns false with an exception set on failure, a
// closed Store included.
bool cluster_source(PyObject* object, ClusterSource& source) {
    if (is_store(object)) {
        source.store = records_of_store(object);
        return source.store != nullptr;
    }
    // These types are sequences themselves and would otherwise be taken apart: a bytes fingerprint
    // would be walked as ints, and a base64 str character by character.
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) || PyMemoryView_Check(object)) {
        raise_error(PyExc_TypeError, "cluster() source must be a Store or a sequence of fingerprints, not '" +
                                         qualified_type_name(object) + "'");
        return false;
    }
    // Returns a list or tuple as it is and copies any other iterable into a list, so a generator
    // works too. The reference is new in both cases, and each return below drops it.
    PyObject* sequence = PySequence_Fast(object, "cluster() source must be a Store or a sequence of fingerprints");
    if (sequence == nullptr) return false;
    const Py_ssize_t count = PySequence_Size(sequence);
    std::vector<Record> records;
    records.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        FingerprintArgument item;
        if (FingerprintArgument::convert(fast_item(sequence, i), &item) == 0) {
            Py_DECREF(sequence);
            // Only a TypeError is reworded to name the position; other exceptions pass through as
            // they were raised.
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                raise_error(PyExc_TypeError,
                            "cluster() fingerprint " + std::to_string(i) + " is not bytes-like or its text form");
            }
            return false;
        }
        // The label carries the index, counted from 0, so a bad third item is reported as
        // 'fingerprint 2'.
        auto record = decoded_argument(("fingerprint " + std::to_string(i)).c_str(), item.bytes());
        if (!record) {
            Py_DECREF(sequence);
            return false;
        }
        // Records go in by the order of the sequence, and none is skipped: cluster_body() returns
        // indexes into the set as positions in the caller's sequence.
        records.push_back(std::move(*record));
    }
    Py_DECREF(sequence);
    // The set is filled in one step and sealed before cluster_body() searches it.
    source.own.add(std::move(records));
    source.own.seal();
    return true;
}

PyObject* cluster_body(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"", "threshold", "significance", "small", nullptr};
    PyObject* source_object = nullptr;
    PyObject* threshold = nullptr;
    PyObject* significance = nullptr;
    int small = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$Op:cluster", const_cast<char**>(keywords), &source_object,
                                     &threshold, &significance, &small)) {
        return nullptr;
    }
    const auto rule = rule_of(threshold, significance);
    if (!rule) return nullptr;
    ClusterSource source;
    if (!cluster_source(source_object, source)) return nullptr;
    const RecordSet& records = source.records();

    // Plain C++ values gathered during the search; the Python tuples are made from them
    // afterwards, once the GIL is held.
    struct Pair {
        std::size_t a;
        std::size_t b;
        std::uint8_t score;
    };
    std::vector<Pair> pairs;
    std::vector<std::vector<std::size_t>> groups;
    without_gil([&] {
        // hardware_concurrency() may return 0 when the number is unknown, and the max() below
        // turns that into one thread.
        SmallInputs small_inputs(small != 0);
        Groups joined(records.size());
        find_pairs(
            records, *rule, small_inputs, std::max(1U, std::thread::hardware_concurrency()), false,
            [&](std::size_t i, const Matches& row) {
                // row holds the matches of record i. Each one is stored as a pair and also joined
                // into the groups, so a row of record 0 with j 2 and score 81 gives the pair (81,
                // 0, 2) and puts 0 and 2 in one group.
                for (const auto& [j, score] : row) {
                    pairs.push_back({i, j, score});
                    joined.join(i, j);
                }
            },
            [](std::size_t) {});
        groups = joined.members();
    });
    // Damage is known only for records already read, so the test follows the search. When there is
    // some, the pairs found are dropped and the caller gets the ValueError alone.
    if (source.store != nullptr && !no_damage_met(*source.store)) return nullptr;

    const bool by_path = source.store != nullptr;
    // Gives a new reference each time: for a Store the index is turned back into the record's
    // path, for a sequence it is returned as the position itself.
    auto member = [&](std::size_t i) -> PyObject* {
        if (by_path) return path_object(records.view(i)->path);
        PyObject* index = PyLong_FromSize_t(i);
        if (index == nullptr) python_api_failed();
        return index;
    };
    PyObject* pair_list = PyList_New(static_cast<Py_ssize_t>(pairs.size()));
    if (pair_list == nullptr) python_api_failed();
    // PyList_New() leaves the slots null, so each has to be filled before the list is handed out.
    // PyList_SetItem() takes over the reference to item, as N takes those from member().
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        PyObject* item =
            Py_BuildValue("(iNN)", static_cast<int>(pairs[p].score), member(pairs[p].a), member(pairs[p].b));
        if (item == nullptr) python_api_failed();
        PyList_SetItem(pair_list, static_cast<Py_ssize_t>(p), item);
    }
    PyObject* group_list = PyList_New(static_cast<Py_ssize_t>(groups.size()));
    if (group_list == nullptr) python_api_failed();
    for (std::size_t g = 0; g < groups.size(); ++g) {
        PyObject* members = PyList_New(static_cast<Py_ssize_t>(groups[g].size()));
        if (members == nullptr) python_api_failed();
        for (std::size_t m = 0; m < groups[g].size(); ++m) {
            PyList_SetItem(members, static_cast<Py_ssize_t>(m), member(groups[g][m]));
        }
        PyList_SetItem(group_list, static_cast<Py_ssize_t>(g), members);
    }
    return Py_BuildValue("(NN)", pair_list, group_list);
}

// Makes one C function per body. The body is a template argument because the table holds bare
// function pointers, which leave no room to say which body to run. guarded() stands between the
// body and the interpreter, since a C++ exception must not cross into C code.
template <PyObject* (*Body)(PyObject*, PyObject*)>
PyObject* entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    return guarded([&] { return Body(args, kwargs); });
}

// With these flags Python calls the function with three arguments, while the table's field is the
// two-argument PyCFunction, hence the cast through a generic function pointer. The flags and the
// signature of entry() must change together.
template <PyObject* (*Body)(PyObject*, PyObject*)>
constexpr PyMethodDef function(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<Body>)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

PyMethodDef module_functions[] = {
    function<hash_body>("hash", HASH_DOC),
    function<hash_file_body>("hash_file", HASH_FILE_DOC),
    function<hash_code_body>("hash_code", HASH_CODE_DOC),
    function<hash_code_file_body>("hash_code_file", HASH_CODE_FILE_DOC),
    function<compare_body>("compare", COMPARE_DOC),
    function<compare_at_least_body>("compare_at_least", COMPARE_AT_LEAST_DOC),
    function<match_body>("match", MATCH_DOC),
    function<match_executables_body>("match_executables", MATCH_EXECUTABLES_DOC),
    function<significance_body>("significance", SIGNIFICANCE_DOC),
    function<containment_body>("containment", CONTAINMENT_DOC),
    function<cluster_body>("cluster", CLUSTER_DOC),
    function<to_text_body>("to_text", TO_TEXT_DOC),
    function<from_text_body>("from_text", FROM_TEXT_DOC),
    {nullptr, nullptr, 0, nullptr},
};

// The 0 says that no per-module state is kept, as what is shared lives in module_record. The first
// of the four nulls leaves out the slots, which makes this single-phase; the others leave out the
// hooks for garbage collection and freeing.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "quorvelin_tools", MODULE_DOC, 0, module_functions, nullptr, nullptr, nullptr, nullptr,
};

// The names for __all__: the functions of module_functions and the types Hasher, Store and
// StoreWriter. They are not derived from the table, so a function added there needs its name here
// too, or a star import leaves it out.
constexpr const char* EXPORTED[] = {"hash",  "hash_file", "hash_code", "hash_code_file",   "Hasher", "compare",     "compare_at_least", "match", "match_executables",
                                    "significance", "containment", "Store", "StoreWriter", "to_text", "from_text",
                                    "cluster"};

// Adds the types and __all__; false with an error set on failure.
bool add_names(PyObject* module) {
    // PyModule_AddObjectRef() takes a reference of its own, so the one from make_hasher_type() is
    // dropped on success and failure alike; Py_XDECREF covers the case where the type was not
    // made.
    PyObject* hasher = make_hasher_type();
    if (hasher == nullptr || PyModule_AddObjectRef(module, "Hasher", hasher) < 0) {
        Py_XDECREF(hasher);
        return false;
    }
    Py_DECREF(hasher);
    PyObject* store_writer = make_store_writer_type();
    if (store_writer == nullptr || PyModule_AddObjectRef(module, "StoreWriter", store_writer) < 0) {
        Py_XDECREF(store_writer);
        return false;
    }
    Py_DECREF(store_writer);
    PyObject* store = nullptr;
    PyObject* iterator = nullptr;
    if (!make_store_types(store, iterator)) return false;
    // The result is kept so that both references can be dropped before it is tested. The iterator
    // type gets no name in the module.
    const int added = PyModule_AddObjectRef(module, "Store", store);
    Py_DECREF(store);
    Py_DECREF(iterator);
    if (added < 0) return false;
    PyObject* all = PyList_New(0);
    if (all == nullptr) return false;
    for (const char* name : EXPORTED) {
        PyObject* text = PyUnicode_FromString(name);
        if (text == nullptr || PyList_Append(all, text) < 0) {
            Py_XDECREF(text);
            Py_DECREF(all);
            return false;
        }
        Py_DECREF(text);
    }
    const int set = PyModule_AddObjectRef(module, "__all__", all);
    Py_DECREF(all);
    // The version is added only when __all__ went in, so no call is made into Python with an
    // exception already set.
    return set == 0 && PyModule_AddStringConstant(module, "__version__", QUORVELIN_VERSION) == 0;
}

PyObject* create_module() {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // -1 is both the failure value of PyInterpreterState_GetID() and the unclaimed mark in the
    // record, so it must not reach the exchange below.
    if (current == -1) return nullptr;
    std::int64_t expected = -1;
    // The first interpreter to arrive swaps -1 for its id. On a later call the exchange fails and
    // writes the stored id to expected: with 0 stored, interpreter 0 passes and interpreter 1 gets
    // the ImportError.
    if (!module_record.interpreter_id.compare_exchange_strong(expected, current) && expected != current) {
        return raise_error(PyExc_ImportError,
                           "quorvelin_tools does not support sub-interpreters: it was first imported by another "
                           "interpreter of this process");
    }
    // A repeated initialisation in the same interpreter gets the same object, so the types keep
    // their identity.
    if (module_record.module != nullptr) return Py_NewRef(module_record.module);
    PyObject* module = PyModule_Create2(&module_definition, MODULE_API_VERSION);
    if (module == nullptr) return nullptr;
    // A half-filled module is dropped and not recorded, so a later import in the same interpreter
    // starts afresh.
    if (!add_names(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    // Recorded only when complete. The record keeps the reference from PyModule_Create2() and the
    // caller gets another.
    module_record.module = module;
    return Py_NewRef(module);
}

}  // namespace
}  // namespace quorvelin::tools

// The import system looks for this exact name, PyInit_ followed by the module name, with C
// linkage, so the two must be renamed together.
PyMODINIT_FUNC PyInit_quorvelin_tools(void) {
    return quorvelin::guarded([] { return quorvelin::tools::create_module(); });
}
