// The index command, and the index written along with a store.
#include <sys/stat.h>

#include "commands.hpp"
#include "io/file_content.hpp"
#include "io/system_io.hpp"
#include "store/index_writer.hpp"
#include "output_file.hpp"
#include "store/store_reader.hpp"

namespace quorvelin::cli {

// Commits the index as the last step, so a failure before that returns with nothing committed.
// content must outlive reader, which is opened on its bytes. Failures are reported here, so a
// caller needs only the result.
bool index_store(const std::string& store_path, Console& console) {
    auto content = FileContent::open(store_path);
    if (!content) {
        console.fail(store_path, content.error());
        return false;
    }
    const auto bytes = content->bytes();
    if (!looks_like_store(bytes)) {
        console.fail(store_path, "not a binary store (quorvelin convert -o FILE.qvs makes one)");
        return false;
    }
    // Damaged records do not stop the work: the index is still written and committed, but the
    // result is false. The callback's record number counts from 0 and the message from 1, so
    // record 0 is shown as "record 1".
    bool damaged = false;
    auto reader = StoreReader::open(bytes, [&](std::size_t record, const std::string& reason) {
        console.fail(store_path + ": record " + std::to_string(record + 1), reason);
        damaged = true;
    });
    if (!reader) {
        console.fail(store_path, reader.error());
        return false;
    }
    const std::string path = index_path_of(store_path);
    auto file = OutputFile::open(path);
    if (!file) {
        console.fail(path, file.error());
        return false;
    }
    if (const auto written = write_index(*reader, identity_of_store(bytes), file->stream(), IndexBuild{folder_of(path)}); !written) {
        console.fail(path, written.error());
        return false;
    }
    // The store may have shrunk under the map: then what was indexed is not
    // the store, and the temporary file is dropped.
    if (content->shrank()) {
        console.fail(store_path, "changed while being indexed (it shrank); no index written");
        return false;
    }
    if (const auto committed = file->commit(); !committed) {
        console.fail(path, committed.error());
        return false;
    }
    return !damaged;
}

// Follows symbolic links, so a link to a regular file counts. A path that cannot be examined gives
// false.
bool is_regular_file(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A store that fails does not stop those after it, but makes the final status 1.
int run_index(const Options& options, Console& console) {
    int status = 0;
    for (const auto& path : options.paths) {
        if (!index_store(path, console)) status = 1;
    }
    return status;
}

}  // namespace quorvelin::cli
