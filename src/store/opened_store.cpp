#include "store/opened_store.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include "store/index_format.hpp"

namespace quorvelin {

OpenedStore::OpenedStore(std::string path, FileContent&& content, Report report)
    : path_(std::move(path)), content_(std::move(content)), report_(std::move(report)) {}

Expected<std::shared_ptr<const OpenedStore>, std::string> OpenedStore::open(std::string path, FileContent&& content,
                                                                            Report report, IndexUse index) {
    auto store = std::make_shared<OpenedStore>(std::move(path), std::move(content), std::move(report));
    // A search reads a store's records out of order and more than once; the
    // kernel's read-once handling of a file being hashed would drop its pages.
    const auto bytes = store->content_.bytes();
    ::madvise(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), MADV_NORMAL);
    // The reader lives inside the store, so it may call back into it.
    const OpenedStore* self = store.get();
    auto reader = StoreReader::open(bytes, [self](std::size_t record, const std::string& reason) {
        // A record cut off by a shrinking file is not damaged: the store is
        // reported as changed instead.
        if (self->whole()) self->report_(self->path_ + ": record " + std::to_string(record + 1), reason, false);
    });
    // The header, read as zeros, would pass for damage.
    if (store->content_.shrank()) return Unexpected{std::string("changed while being read")};
    if (!reader) return Unexpected{reader.error()};
    store->reader_.emplace(std::move(reader).value());
    if (index == IndexUse::On) store->open_index();
    return std::shared_ptr<const OpenedStore>(std::move(store));
}

void OpenedStore::open_index() {
    const std::string path = index_path_of(path_);
    if (::access(path.c_str(), F_OK) != 0) return;
    const std::string instead = "; searching every record instead";
    auto content = FileContent::open(path);
    if (!content) {
        report_(path, content.error() + instead, true);
        return;
    }
    auto index = StoreIndex::open(content->bytes(), identity_of_store(content_.bytes()),
                                  [this, path, instead](const std::string& reason) {
                                      report_(path, reason + instead, true);
                                  });
    if (!index) {
        report_(path, index.error() + instead, true);
        return;
    }
    index_content_.emplace(std::move(content).value());
    index_.emplace(std::move(index).value());
}

bool OpenedStore::index_whole() const {
    if (!index_content_ || !index_content_->shrank()) return true;
    if (!index_changed_.exchange(true, std::memory_order_acq_rel)) {
        report_(index_path_of(path_), "changed while being read; searching every record instead", true);
    }
    return false;
}

bool OpenedStore::whole() const {
    if (changed()) return false;
    if (!content_.shrank()) return true;
    if (!changed_.exchange(true, std::memory_order_acq_rel)) report_(path_, "changed while being read", false);
    return false;
}

}  // namespace quorvelin
