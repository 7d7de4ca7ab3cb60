#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "io/file_content.hpp"
#include "io/system_io.hpp"
#include "store/opened_store.hpp"
#include "store/record.hpp"

namespace quorvelin {

// A problem with stored fingerprints: a line of a text store, or (line 0)
// the file as a whole.
struct StoredProblem {
    std::size_t line = 0;
    std::string reason;
};

// What a file of stored fingerprints holds: a binary store opened in place,
// or the records of a text store (one 'qv2 FINGERPRINT PATH' line each),
// with the problems met, in order.
struct StoredFile {
    std::vector<Record> records;
    std::shared_ptr<const OpenedStore> store;
    std::vector<StoredProblem> problems;
    bool binary = false;  // a binary store (opened, or refused in problems)
    // Not binary, and not starting as a text store's line does (problems
    // then holds the first line's problem, if any).
    bool unlike_store = false;
    // A text store that shrank while it was parsed: no records.
    bool changed = false;
};

// The one way every face opens stored fingerprints. A binary store's
// damaged records are reported through report as they are met, and its
// index is opened too with IndexUse::On; a text store read while it shrank
// gives no records but the problem "changed while being read".
StoredFile open_stored(const std::string& path, FileContent&& content, OpenedStore::Report report, IndexUse index);

// The problems of stored as the tool and the server tell them, each named
// PATH or PATH:LINE: a file that is neither kind of store, or a text store
// whose every line is refused, is one problem, "not a store".
std::vector<Problem> problems_of(const std::string& path, const StoredFile& stored);

}  // namespace quorvelin
