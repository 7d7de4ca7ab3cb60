#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "io/file_content.hpp"
#include "store/store_index.hpp"
#include "store/store_reader.hpp"
#include "driver/engine.hpp"

namespace quorvelin {

// Whether a search reads the indexes beside its stores: not with --exact,
// nor below the thresholds the keys were chosen for, where every record is
// scored.
enum class IndexUse : std::uint8_t { Off, On };

// A binary store kept open for a run: its mapped bytes and the reader over
// them. A store that shrinks while it is read (truncated, rewritten in
// place) reads as zeros past its new end, so whatever was computed from it
// since is not the store's; results are computed, copied, and only then
// printed if the store is still whole (see whole()).
class OpenedStore {
public:
    // Where a store's problems go: what (the store, a record of it, its
    // index), why, and whether it was passed over (an index not used) rather
    // than failed.
    using Report = std::function<void(const std::string& what, const std::string& reason, bool passed_over)>;

    // The store in content, or why it is refused. Damaged records are
    // reported as they are met, unless the store has changed. With
    // IndexUse::On, the index beside it is opened too when there is one that
    // belongs to it; any other is reported once and passed over.
    static Expected<std::shared_ptr<const OpenedStore>, std::string> open(std::string path, FileContent&& content,
                                                                          Report report,
                                                                          IndexUse index = IndexUse::Off);

    const std::string& path() const noexcept { return path_; }
    const StoreReader& reader() const noexcept { return *reader_; }
    // The index in use, or nullptr (none, or one found changed).
    const StoreIndex* index() const noexcept {
        return index_ && !index_changed_.load(std::memory_order_acquire) ? &*index_ : nullptr;
    }
    // False once the index has shrunk since it was opened (truncated or
    // rewritten in place): what was read from it since may be zeros. The
    // first call that finds so reports it, once, and the index is no longer
    // used.
    bool index_whole() const;

    // False once the file has shrunk since it was opened; the first call
    // that finds so reports it, once, as changed while being read.
    bool whole() const;
    // True once whole() found the store changed.
    bool changed() const noexcept { return changed_.load(std::memory_order_acquire); }

    OpenedStore(std::string path, FileContent&& content, Report report);

private:
    void open_index();

    std::string path_;
    FileContent content_;
    Report report_;
    std::optional<StoreReader> reader_;
    std::optional<FileContent> index_content_;
    std::optional<StoreIndex> index_;
    mutable std::atomic<bool> changed_{false};
    mutable std::atomic<bool> index_changed_{false};
};

}  // namespace quorvelin
