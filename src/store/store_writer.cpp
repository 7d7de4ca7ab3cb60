/*
 * Builds a store in two stages. Each add appends a fixed-size record and its path to temporary
 * files, and a code fingerprint to a third when the record has one, keeping only short per-record
 * lists in memory. finish works out the final order from those lists, then writes header,
 * summaries, records, code fingerprints, paths and items in that sequence, reading records and
 * codes back by offset. The lists refer to a record by its number in the order added, so add_item
 * must follow the add it belongs to, and finish comes last.
 */
#include "store/store_writer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include <fcntl.h>
#include <unistd.h>

#include "io/path_text.hpp"
#include "store/store_format.hpp"
#include "io/system_io.hpp"

namespace quorvelin {
namespace {

namespace field = store_field;

// An unnamed temporary file: nothing is left behind whatever happens.
std::FILE* temporary_file(const std::string& folder, std::string& error) {
    const auto fd = unnamed_temporary_file(folder);
    if (!fd) {
        error = "cannot make a temporary file in " + escape_path(folder) + ": " + fd.error();
        return nullptr;
    }
    // Once fdopen succeeds the stream owns the descriptor and fclose closes both. When it fails
    // the descriptor is still ours to close, and errno is turned into text first because close may
    // change it.
    std::FILE* file = ::fdopen(*fd, "w+b");
    if (file == nullptr) {
        error = reason_of(errno);
        ::close(*fd);
    }
    return file;
}

// Word w goes to bytes 8w to 8w + 7, little-endian whatever the machine, so word 3 starts at byte
// 24. out must have room for 8 * BLOOM_WORDS bytes.
void put_words(std::uint8_t* out, FilterWords words) noexcept {
    for (std::size_t w = 0; w < BLOOM_WORDS; ++w) store_le<std::uint64_t>(out + 8 * w, words[w]);
}

bool copy_all(std::FILE* from, std::FILE* to) {
    // The stream stands at its end after the writes, and C also requires a reposition between
    // writing and reading the same stream.
    if (std::fseek(from, 0, SEEK_SET) != 0) return false;
    std::array<char, 1 << 16> buffer;
    std::size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), from)) > 0) {
        if (std::fwrite(buffer.data(), 1, got, to) != got) return false;
    }
    // fread gives 0 both at the end of the file and on an error; only ferror tells a full copy
    // from one cut short.
    return !std::ferror(from);
}

}  // namespace

Expected<StoreWriter, std::string> StoreWriter::create(const std::string& folder) {
    std::string error;
    std::FILE* records = temporary_file(folder, error);
    if (records == nullptr) return Unexpected{error};
    std::FILE* paths = temporary_file(folder, error);
    if (paths == nullptr) {
        // No StoreWriter owns the first stream yet, so no destructor would close it.
        std::fclose(records);
        return Unexpected{error};
    }
    return StoreWriter(records, paths, folder);
}

StoreWriter::~StoreWriter() {
    if (records_ != nullptr) std::fclose(records_);
    if (paths_ != nullptr) std::fclose(paths_);
    if (codes_ != nullptr) std::fclose(codes_);
}

// The streams are exchanged for null so that the destructor of the moved-from writer skips them
// and each is closed once.
StoreWriter::StoreWriter(StoreWriter&& other) noexcept
    : records_(std::exchange(other.records_, nullptr)),
      paths_(std::exchange(other.paths_, nullptr)),
      codes_(std::exchange(other.codes_, nullptr)),
      folder_(std::move(other.folder_)),
      code_records_(std::move(other.code_records_)),
      paths_size_(other.paths_size_),
      bands_(std::move(other.bands_)),
      summaries_(std::move(other.summaries_)),
      items_(std::move(other.items_)),
      next_id_(other.next_id_) {}

// The item is tied to the last entry of bands_, so at least one add must have succeeded; with
// none, the subtraction would wrap around. The next id is raised past this one: after ids 7 and 3
// it is 8.
void StoreWriter::add_item(std::uint64_t id, ItemMeta meta) {
    items_.push_back({bands_.size() - 1, id, std::move(meta)});
    keep_next_id(id + 1);
}

bool StoreWriter::add(const RecordView& record) {
    // Starts as zeros, so the coarse words of a plain record and the unused end of a short profile
    // have a fixed value, which the checksum then covers.
    std::array<std::uint8_t, STORE_RECORD_SIZE> out{};
    put_words(out.data(), record.fine.bloom);
    if (record.banded()) put_words(out.data() + field::COARSE_WORDS, record.coarse.bloom);
    store_le<std::uint64_t>(out.data() + field::LENGTH, record.length);
    // The path starts where the paths written so far end, counted from the start of the paths and
    // not of the store. Paths of 5 and 7 bytes start at 0 and 5, and leave paths_size_ at 12.
    store_le<std::uint64_t>(out.data() + field::PATH_START, paths_size_);
    store_le<std::uint32_t>(out.data() + field::PATH_LENGTH, static_cast<std::uint32_t>(record.path.size()));
    store_le<std::uint16_t>(out.data() + field::FINE_BITS, static_cast<std::uint16_t>(record.fine_bits));
    store_le<std::uint16_t>(out.data() + field::COARSE_BITS,
                                static_cast<std::uint16_t>(record.banded() ? record.coarse_bits : 0));
    out[field::BAND] = static_cast<std::uint8_t>(record.band);
    out[field::PROFILE_LENGTH] = static_cast<std::uint8_t>(record.fine.entropy.size());
    std::copy(record.fine.entropy.begin(), record.fine.entropy.end(), out.begin() + field::PROFILE);
    store_le<std::uint32_t>(out.data() + field::PATH_CHECKSUM,
                                path_checksum(reinterpret_cast<const std::uint8_t*>(record.path.data()),
                                              record.path.size()));
    // Covers the bytes before its own field, so it has to be computed after they are filled in.
    store_le<std::uint64_t>(out.data() + field::RECORD_CHECKSUM, store_checksum(out.data(), field::RECORD_CHECKSUM));
    if (std::fwrite(out.data(), 1, out.size(), records_) != out.size() ||
        std::fwrite(record.path.data(), 1, record.path.size(), paths_) != record.path.size()) {
        return false;
    }
    paths_size_ += record.path.size();
    // Must run before bands_ grows: add_code takes bands_.size() as this record's number. bands_
    // and summaries_ then grow together, so one index serves both.
    if (record.code && !add_code(*record.code)) return false;
    bands_.push_back(static_cast<std::uint8_t>(record.band));
    summaries_.push_back(summary_of(record));
    return true;
}

bool StoreWriter::add_code(const BandedView& code) {
    if (codes_ == nullptr) {
        std::string error;
        // Made on first use, so codes_ stays null for a store without code fingerprints, and
        // finish and the destructor test for that.
        codes_ = temporary_file(folder_, error);
        if (codes_ == nullptr) return false;
    }
    // The record's number and the checksum are written once the records'
    // order is known.
    std::array<std::uint8_t, STORE_CODE_SIZE> out{};
    put_words(out.data(), code.fine.bloom);
    put_words(out.data() + field::COARSE_WORDS, code.coarse.bloom);
    store_le<std::uint64_t>(out.data() + field::CODE_LENGTH, code.length);
    store_le<std::uint16_t>(out.data() + field::CODE_FINE_BITS, static_cast<std::uint16_t>(bit_count(code.fine.bloom)));
    store_le<std::uint16_t>(out.data() + field::CODE_COARSE_BITS,
                            static_cast<std::uint16_t>(bit_count(code.coarse.bloom)));
    out[field::CODE_BAND] = static_cast<std::uint8_t>(code.band);
    out[field::CODE_PROFILE_LENGTH] = static_cast<std::uint8_t>(code.fine.entropy.size());
    std::copy(code.fine.entropy.begin(), code.fine.entropy.end(), out.begin() + field::CODE_PROFILE);
    if (std::fwrite(out.data(), 1, out.size(), codes_) != out.size()) return false;
    // Entry c of this list names the record that owns entry c of the temporary file, so it grows
    // only after the write has succeeded.
    code_records_.push_back(bands_.size());
    return true;
}

// Writes the whole store to out, and returns false at the first failure, when out may already hold
// part of it. It renumbers items_ in place, so it can run only once for a writer.
bool StoreWriter::finish(std::FILE* out) {
    // The records are read back below with pread, which goes past the stream's buffer and would
    // miss bytes still held there.
    if (std::fflush(records_) != 0 || std::fflush(paths_) != 0) return false;
    const std::uint64_t count = bands_.size();
    // Records keep their order within a band.
    std::array<std::uint64_t, STORE_BANDS + 1> starts{};
    // A counting sort. Bands {1, 1, 0} are counted one slot up, and the running sum makes starts
    // 0, 1, 3: band 0 is [0, 1) and band 1 is [1, 3). next is a copy that advances as slots are
    // filled, giving order {2, 0, 1}, while starts stays intact for the header. Every band must be
    // below STORE_BANDS.
    for (std::uint8_t band : bands_) ++starts[band + 1];
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    std::vector<std::uint64_t> order(count);
    auto next = starts;
    for (std::uint64_t i = 0; i < count; ++i) order[next[bands_[i]]++] = i;

    // Built in memory in final order, because the header, which is written first, holds their
    // checksum.
    std::vector<std::uint8_t> summaries(count * STORE_SUMMARY_SIZE);
    for (std::uint64_t k = 0; k < count; ++k) {
        const RecordSummary& summary = summaries_[order[k]];
        std::uint8_t* s = summaries.data() + k * STORE_SUMMARY_SIZE;
        s[field::SUMMARY_BAND] = summary.band;
        s[field::SUMMARY_FLAGS] =
            static_cast<std::uint8_t>((summary.small ? field::FLAG_SMALL : 0) | (summary.code ? field::FLAG_CODE : 0));
        store_le<std::uint16_t>(s + field::SUMMARY_FINE_BITS, summary.fine_bits);
        store_le<std::uint16_t>(s + field::SUMMARY_COARSE_BITS, summary.coarse_bits);
    }

    // Where each record lands, and the code fingerprints in that order.
    const std::uint64_t codes = code_records_.size();
    // The inverse of order: order {2, 0, 1} gives position {1, 2, 0}, so the record added first
    // lands at 1.
    std::vector<std::uint64_t> position(count);
    for (std::uint64_t k = 0; k < count; ++k) position[order[k]] = k;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> code_order;  // position, entry in the temporary file
    code_order.reserve(codes);
    // With those positions and code fingerprints on records 0 and 2, the pairs are (1, 0) and (0,
    // 1). Sorting puts (0, 1) first, so entry 1 of the temporary file is written before entry 0.
    for (std::uint64_t c = 0; c < codes; ++c) code_order.emplace_back(position[code_records_[c]], c);
    std::sort(code_order.begin(), code_order.end());
    if (codes_ != nullptr && std::fflush(codes_) != 0) return false;

    // The items in record order, as they are written after the paths.
    std::vector<std::uint8_t> items;
    // From here on an item's record is its place in the finished store, no longer its number in
    // the order added.
    for (StoreItem& item : items_) item.record = position[item.record];
    std::sort(items_.begin(), items_.end(),
              [](const StoreItem& x, const StoreItem& y) { return x.record < y.record; });
    for (const StoreItem& item : items_) {
        const std::size_t at = items.size();
        // resize fills the new bytes with zeros, which is what the flags and the SHA-256 field
        // keep when the item has no hash. It may also move the buffer, so p is taken afterwards.
        items.resize(at + STORE_ITEM_SIZE + item.meta.tags.size());
        std::uint8_t* p = items.data() + at;
        store_le<std::uint64_t>(p + field::ITEM_RECORD, item.record);
        store_le<std::uint64_t>(p + field::ITEM_ID, item.id);
        if (!item.meta.sha256.empty()) {
            p[field::ITEM_FLAGS] = field::ITEM_FLAG_SHA256;
            const auto sha256 = sha256_bytes(item.meta.sha256);
            std::copy(sha256.begin(), sha256.end(), p + field::ITEM_SHA256);
        }
        store_le<std::uint16_t>(p + field::ITEM_TAGS_LENGTH, static_cast<std::uint16_t>(item.meta.tags.size()));
        std::copy(item.meta.tags.begin(), item.meta.tags.end(), p + STORE_ITEM_SIZE);
        // item_checksum is given only the item's address, so the fields and tags have to be in
        // place first.
        store_le<std::uint64_t>(p + field::ITEM_CHECKSUM, item_checksum(p));
    }

    std::array<std::uint8_t, STORE_HEADER_SIZE> header{};
    std::copy(STORE_MAGIC.begin(), STORE_MAGIC.end(), header.begin());
    // Served ids decide the version before code fingerprints do: a store with both gets
    // STORE_VERSION_ITEMS, and its code count is still written below.
    store_le<std::uint32_t>(header.data() + field::VERSION,
                            next_id_ ? STORE_VERSION_ITEMS : codes == 0 ? STORE_VERSION : STORE_VERSION_CODE);
    store_le<std::uint32_t>(header.data() + field::RECORD_SIZE, STORE_RECORD_SIZE);
    store_le<std::uint64_t>(header.data() + field::COUNT, count);
    store_le<std::uint64_t>(header.data() + field::PATHS_OFFSET,
                            STORE_HEADER_SIZE + count * (STORE_SUMMARY_SIZE + STORE_RECORD_SIZE) +
                                codes * STORE_CODE_SIZE);
    store_le<std::uint64_t>(header.data() + field::PATHS_SIZE, paths_size_);
    for (unsigned b = 0; b <= STORE_BANDS; ++b) {
        store_le<std::uint64_t>(header.data() + field::BAND_STARTS + 8 * b, starts[b]);
    }
    store_le<std::uint64_t>(header.data() + field::SUMMARY_CHECKSUM,
                                store_checksum(summaries.data(), summaries.size()));
    // Each header checksum covers the bytes before its own field. They are therefore computed in
    // this order, each after the fields it has to include.
    store_le<std::uint64_t>(header.data() + field::HEADER_CHECKSUM,
                                store_checksum(header.data(), field::HEADER_CHECKSUM));
    if (codes != 0 || next_id_) {
        store_le<std::uint64_t>(header.data() + field::CODE_COUNT, codes);
        store_le<std::uint64_t>(header.data() + field::CODE_HEADER_CHECKSUM,
                                store_checksum(header.data(), field::CODE_HEADER_CHECKSUM));
    }
    // Depends on next_id_ and not on items_, so a store that keeps ids but has no items still
    // records its next id, with an item count of 0.
    if (next_id_) {
        store_le<std::uint64_t>(header.data() + field::ITEM_COUNT, items_.size());
        store_le<std::uint64_t>(header.data() + field::NEXT_ID, *next_id_);
        store_le<std::uint64_t>(header.data() + field::ITEMS_OFFSET,
                                load_le<std::uint64_t>(header.data() + field::PATHS_OFFSET) + paths_size_);
        store_le<std::uint64_t>(header.data() + field::ITEMS_SIZE, items.size());
        store_le<std::uint64_t>(header.data() + field::ITEMS_HEADER_CHECKSUM,
                                store_checksum(header.data(), field::ITEMS_HEADER_CHECKSUM));
    }
    // An empty store has no summaries, and fwrite may not be given a null pointer even for no bytes.
    if (std::fwrite(header.data(), 1, header.size(), out) != header.size() ||
        (!summaries.empty() && std::fwrite(summaries.data(), 1, summaries.size(), out) != summaries.size())) {
        return false;
    }

    const int records = ::fileno(records_);
    std::array<std::uint8_t, STORE_RECORD_SIZE> record;
    for (const std::uint64_t i : order) {
        // Records have one size, so a record's number in the order added gives its offset. They
        // are copied unchanged: nothing in them depends on their final place, so their checksums
        // still hold.
        const auto offset = static_cast<off_t>(i * STORE_RECORD_SIZE);
        if (::pread(records, record.data(), record.size(), offset) != static_cast<ssize_t>(record.size())) return false;
        if (std::fwrite(record.data(), 1, record.size(), out) != record.size()) return false;
    }
    std::array<std::uint8_t, STORE_CODE_SIZE> code;
    for (const auto& [at, entry] : code_order) {
        const auto offset = static_cast<off_t>(entry * STORE_CODE_SIZE);
        if (::pread(::fileno(codes_), code.data(), code.size(), offset) != static_cast<ssize_t>(code.size())) {
            return false;
        }
        // The record's final position is filled in before the checksum, which covers the bytes
        // ahead of its field.
        store_le<std::uint64_t>(code.data() + field::CODE_RECORD, at);
        store_le<std::uint64_t>(code.data() + field::CODE_CHECKSUM, store_checksum(code.data(), field::CODE_CHECKSUM));
        if (std::fwrite(code.data(), 1, code.size(), out) != code.size()) return false;
    }
    // Paths stay in the order added, which keeps the path starts stored in the records valid
    // although the records themselves have moved.
    if (!copy_all(paths_, out)) return false;
    // out is not flushed here, so an error on bytes still in its buffer shows only when the caller
    // flushes or closes it.
    return items.empty() || std::fwrite(items.data(), 1, items.size(), out) == items.size();
}

}  // namespace quorvelin
