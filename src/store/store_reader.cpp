/*
 * Opens a store in place and hands out views of its records, checking each part as late as it can.
 * open verifies the header, the section sizes, the band table, the summaries and the items. A
 * record's own bytes wait until record is first asked for it; damage_of then checks them, with
 * code_damage for a code fingerprint, and the verdict is kept in states_. view_of checks nothing
 * itself, so it has to follow those checks. The reader and its views point into the caller's
 * bytes, which must stay mapped and unchanged while they are used.
 */
#include "store/store_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "driver/engine.hpp"

namespace quorvelin {
namespace {

namespace field = store_field;

using Opened = Expected<StoreReader, std::string>;

FilterWords words_at(const std::uint8_t* p) noexcept {
    // Records start at multiples of 8 from a page-aligned header, so the
    // words are aligned where they lie.
    return FilterWords(reinterpret_cast<const std::uint64_t*>(p), BLOOM_WORDS);
}

// The items section's entries, each field checked: a store is untrusted
// input, and a server would serve these ids.
Expected<std::vector<StoreItem>, std::string> items_of(std::span<const std::uint8_t> section, std::uint64_t count,
                                                       std::uint64_t records, std::uint64_t next_id) {
    using Items = Expected<std::vector<StoreItem>, std::string>;
    auto damaged = [](std::uint64_t k, const std::string& why) -> Items {
        return Unexpected{"item " + std::to_string(k + 1) + ": " + why};
    };
    // Bounds count by the records and by the smallest size an item can have before reserve uses
    // it, so a wrong count cannot ask for more memory than the file's size warrants: 118 bytes
    // hold at most 2 items.
    if (count > records || count > section.size() / STORE_ITEM_SIZE) {
        return Unexpected{std::to_string(count) + " items do not fit the store"};
    }
    if (next_id > MAX_ITEM_ID + 1) return Unexpected{std::string("its next id is past 2^53 - 1")};
    std::vector<StoreItem> items;
    items.reserve(count);
    std::unordered_set<std::uint64_t> ids;
    std::size_t at = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        // at never passes the section's end, because the fixed part and the tags are both measured
        // before it moves on; these subtractions therefore cannot wrap.
        if (section.size() - at < STORE_ITEM_SIZE) return damaged(k, "cut short");
        const std::uint8_t* p = section.data() + at;
        const std::size_t tags = load_le<std::uint16_t>(p + field::ITEM_TAGS_LENGTH);
        if (tags > MAX_TAGS_SIZE) return damaged(k, "tags longer than 4096 bytes");
        if (section.size() - at - STORE_ITEM_SIZE < tags) return damaged(k, "cut short");
        // item_checksum reads the tags as well, so it runs after their length is known to fit the
        // section.
        if (load_le<std::uint64_t>(p + field::ITEM_CHECKSUM) != item_checksum(p)) {
            return damaged(k, "checksum mismatch");
        }
        const auto record = load_le<std::uint64_t>(p + field::ITEM_RECORD);
        const auto id = load_le<std::uint64_t>(p + field::ITEM_ID);
        const std::uint8_t flags = p[field::ITEM_FLAGS];
        if (record >= records) return damaged(k, "its record number is past the records");
        // Strictly ascending numbers also rule out two items for one record.
        if (!items.empty() && record <= items.back().record) return damaged(k, "record numbers out of order");
        if (id > MAX_ITEM_ID) return damaged(k, "its id is past 2^53 - 1");
        if (id >= next_id) return damaged(k, "its id is not below the next id");
        if (!ids.insert(id).second) return damaged(k, "its id is given twice");
        if ((flags & ~field::ITEM_FLAG_SHA256) != 0) return damaged(k, "unknown flags");
        ItemMeta meta;
        // The 32 bytes must be zero when the flag is clear, so a hash without its flag counts as
        // damage and is not dropped in silence.
        if ((flags & field::ITEM_FLAG_SHA256) != 0) {
            meta.sha256 = sha256_text(p + field::ITEM_SHA256);
        } else if (std::any_of(p + field::ITEM_SHA256, p + field::ITEM_TAGS_LENGTH, [](std::uint8_t b) { return b != 0; })) {
            return damaged(k, "a SHA-256 where it has none");
        }
        meta.tags.assign(reinterpret_cast<const char*>(p + STORE_ITEM_SIZE), tags);
        items.push_back({record, id, std::move(meta)});
        at += STORE_ITEM_SIZE + tags;
    }
    if (at != section.size()) return Unexpected{std::string("bytes after the last item")};
    return items;
}

}  // namespace

Expected<StoreReader, std::string> StoreReader::open(std::span<const std::uint8_t> bytes, DamageReport on_damage) {
    auto refused = [](std::string reason) -> Opened { return Unexpected{std::move(reason)}; };
    if (!looks_like_store(bytes)) return refused("not a store");
    // The magic needs 8 bytes, the header 4096; past this test the header fields can be read and
    // the differences with STORE_HEADER_SIZE below cannot wrap.
    if (bytes.size() < STORE_HEADER_SIZE) return refused("store header cut short");
    const std::uint8_t* header = bytes.data();
    if (load_le<std::uint64_t>(header + field::HEADER_CHECKSUM) !=
        store_checksum(header, field::HEADER_CHECKSUM)) {
        return refused("store header damaged (checksum mismatch)");
    }
    const auto version = load_le<std::uint32_t>(header + field::VERSION);
    if (version != STORE_VERSION && version != STORE_VERSION_UNCHECKED_PATHS && version != STORE_VERSION_CODE &&
        version != STORE_VERSION_ITEMS) {
        return refused("unsupported store version " + std::to_string(version));
    }
    const bool with_codes = version == STORE_VERSION_CODE || version == STORE_VERSION_ITEMS;
    const bool with_items = version == STORE_VERSION_ITEMS;
    // The first checksum covers bytes up to 567, so the code count at 576 and the item fields from
    // 592 on depend on these later ones; in versions 1 and 2 those fields are not read.
    if ((with_codes && load_le<std::uint64_t>(header + field::CODE_HEADER_CHECKSUM) !=
                           store_checksum(header, field::CODE_HEADER_CHECKSUM)) ||
        (with_items && load_le<std::uint64_t>(header + field::ITEMS_HEADER_CHECKSUM) !=
                           store_checksum(header, field::ITEMS_HEADER_CHECKSUM))) {
        return refused("store header damaged (checksum mismatch)");
    }
    if (load_le<std::uint32_t>(header + field::RECORD_SIZE) != STORE_RECORD_SIZE) {
        return refused("unexpected store record size");
    }
    StoreReader reader;
    reader.paths_checked_ = version != STORE_VERSION_UNCHECKED_PATHS;
    reader.flags_known_ = with_codes;
    reader.count_ = load_le<std::uint64_t>(header + field::COUNT);
    reader.code_count_ = with_codes ? load_le<std::uint64_t>(header + field::CODE_COUNT) : 0;
    const auto paths_offset = load_le<std::uint64_t>(header + field::PATHS_OFFSET);
    const auto paths_size = load_le<std::uint64_t>(header + field::PATHS_SIZE);
    // Without items, the paths end the file.
    const std::uint64_t paths_end = with_items ? load_le<std::uint64_t>(header + field::ITEMS_OFFSET) : bytes.size();
    const std::uint64_t items_size = with_items ? load_le<std::uint64_t>(header + field::ITEMS_SIZE) : 0;
    // The sections must follow one another without gaps: with 2 records and 1 code fingerprint,
    // the paths start at 4096 + 2 x 2224 + 2208 = 10752. In the test below, paths_end is compared
    // with the file size before it is subtracted.
    constexpr std::size_t PER_RECORD = STORE_SUMMARY_SIZE + STORE_RECORD_SIZE;
    const std::uint64_t room = (bytes.size() - STORE_HEADER_SIZE) / PER_RECORD;
    const std::uint64_t code_room = (bytes.size() - STORE_HEADER_SIZE) / STORE_CODE_SIZE;
    // Each count is at most what the file could hold, so the sum below
    // cannot wrap.
    if (reader.count_ > room || reader.code_count_ > code_room || reader.code_count_ > reader.count_ ||
        paths_offset != STORE_HEADER_SIZE + reader.count_ * PER_RECORD + reader.code_count_ * STORE_CODE_SIZE ||
        paths_end > bytes.size() || items_size != bytes.size() - paths_end || paths_offset > paths_end ||
        paths_size != paths_end - paths_offset) {
        return refused("store cut short or extended (its size does not match its header: " +
                       std::to_string(reader.count_) + " records, " + std::to_string(reader.code_count_) +
                       " code fingerprints)");
    }
    reader.codes_ = bytes.data() + STORE_HEADER_SIZE + reader.count_ * PER_RECORD;
    for (unsigned b = 0; b <= STORE_BANDS; ++b) {
        reader.band_starts_[b] = load_le<std::uint64_t>(header + field::BAND_STARTS + 8 * b);
    }
    // Starts that rise from 0 to the count place each record in exactly one band; equal neighbours
    // make an empty band. damage_of later holds every record it checks to this table.
    if (reader.band_starts_[0] != 0 || reader.band_starts_[STORE_BANDS] != reader.count_ ||
        !std::is_sorted(reader.band_starts_.begin(), reader.band_starts_.end())) {
        return refused("store band table damaged");
    }
    // The summaries are hashed whole here, unlike the records, because a search reads them first
    // and passes over records on their word.
    if (load_le<std::uint64_t>(header + field::SUMMARY_CHECKSUM) !=
        store_checksum(header + STORE_HEADER_SIZE, reader.count_ * STORE_SUMMARY_SIZE)) {
        return refused("store summaries damaged (checksum mismatch)");
    }
    reader.bytes_ = bytes;
    reader.paths_ = bytes.subspan(paths_offset, paths_size);
    if (with_items) {
        auto items = items_of(bytes.subspan(paths_end), load_le<std::uint64_t>(header + field::ITEM_COUNT),
                              reader.count_, load_le<std::uint64_t>(header + field::NEXT_ID));
        if (!items) return refused("store items damaged (" + items.error() + ")");
        reader.items_ = std::move(items).value();
        reader.next_id_ = load_le<std::uint64_t>(header + field::NEXT_ID);
    }
    reader.on_damage_ = std::move(on_damage);
    reader.states_ = std::make_unique<std::atomic<std::uint8_t>[]>(reader.count_);
    return reader;
}

// A flags byte of 2 means a code fingerprint in versions 3 and 4, but a small input without one in
// versions 1 and 2.
RecordSummary StoreReader::summary(std::size_t i) const noexcept {
    const std::uint8_t* s = bytes_.data() + STORE_HEADER_SIZE + i * STORE_SUMMARY_SIZE;
    const std::uint8_t flags = s[field::SUMMARY_FLAGS];
    const bool small = flags_known_ ? (flags & field::FLAG_SMALL) != 0 : flags != 0;
    const bool code = flags_known_ && (flags & field::FLAG_CODE) != 0;
    return RecordSummary{s[field::SUMMARY_BAND], small, load_le<std::uint16_t>(s + field::SUMMARY_FINE_BITS),
                         load_le<std::uint16_t>(s + field::SUMMARY_COARSE_BITS), code};
}

// Returns nullptr when no fingerprint carries the number i. With fingerprints for records 1, 4 and
// 6, looking for 5 goes to 4, then to 6, and ends with low and high both 2.
const std::uint8_t* StoreReader::code_bytes(std::size_t i) const noexcept {
    // The code fingerprints lie in record order: a binary search on their
    // numbers. A damaged number may hide one, which damage_of then reports.
    std::size_t low = 0;
    std::size_t high = code_count_;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const std::uint8_t* p = codes_ + mid * STORE_CODE_SIZE;
        const auto record = load_le<std::uint64_t>(p + field::CODE_RECORD);
        if (record == i) return p;
        if (record < i) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return nullptr;
}

// damage_of calls this for a record whose summary flags a code fingerprint, so a missing one is
// damage. The checksum comes first; the tests after it catch fields that disagree with each other,
// which a matching checksum does not show.
std::optional<std::string> StoreReader::code_damage(std::size_t i) const {
    const std::uint8_t* p = code_bytes(i);
    if (p == nullptr) return "its code fingerprint is missing";
    if (load_le<std::uint64_t>(p + field::CODE_CHECKSUM) != store_checksum(p, field::CODE_CHECKSUM)) {
        return "code fingerprint checksum mismatch (the store is damaged)";
    }
    const auto length = load_le<std::uint64_t>(p + field::CODE_LENGTH);
    const unsigned band = p[field::CODE_BAND];
    const std::size_t profile = p[field::CODE_PROFILE_LENGTH];
    if (length == 0 || band >= STORE_BANDS || band != band_of_length(length)) {
        return "its code fingerprint's band does not belong to its stream length";
    }
    if (profile > field::PROFILE_ROOM || profile != entropy_profile_size(length)) {
        return "its code fingerprint's entropy profile does not fit its stream length";
    }
    const FilterWords fine = words_at(p);
    const FilterWords coarse = words_at(p + field::COARSE_WORDS);
    // A bit of the coarse filter must be set in the fine one too: coarse 0110 against fine 0101
    // leaves 0010, which is damage.
    for (std::size_t w = 0; w < BLOOM_WORDS; ++w) {
        if ((coarse[w] & ~fine[w]) != 0) return "its code fingerprint's coarse filter has bits its fine filter lacks";
    }
    if (load_le<std::uint16_t>(p + field::CODE_FINE_BITS) != bit_count(fine) ||
        load_le<std::uint16_t>(p + field::CODE_COARSE_BITS) != bit_count(coarse)) {
        return "its code fingerprint's bit counts do not match its filters";
    }
    return std::nullopt;
}

// Asks the kernel to read a band's pages in ahead of use, once per band. A second caller returns
// at once, even if the first is still in madvise. Empty bands leave before the flag is touched.
void StoreReader::prepare_band(unsigned band) const {
    const auto [first, last] = band_range(band);
    if (first == last || prepared_[band].exchange(true)) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // madvise wants a page-aligned start, so the address is rounded down: with 4096-byte pages,
    // 0x12348 becomes 0x12000. The end needs no rounding.
    const auto start = reinterpret_cast<std::uintptr_t>(record_bytes(first)) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(record_bytes(last));
    // Kernels before 5.14 do not know the advice and refuse it, harmlessly.
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
}

// Returns the first fault found, or nothing for a sound record. The order matters: the checksum
// precedes the fields, and bounds precede the reads that depend on them, down to the view built at
// the end.
std::optional<std::string> StoreReader::damage_of(std::size_t i) const {
    const std::uint8_t* p = record_bytes(i);
    if (load_le<std::uint64_t>(p + field::RECORD_CHECKSUM) != store_checksum(p, field::RECORD_CHECKSUM)) {
        return "checksum mismatch (the store is damaged)";
    }
    const unsigned band = p[field::BAND];
    // band is bounded first because it then indexes band_starts_, up to entry band + 1. With
    // starts 0, 3, 5, record 4 has to name band 1.
    if (band >= STORE_BANDS || i < band_starts_[band] || i >= band_starts_[band + 1]) return "in the wrong band";
    const auto path_start = load_le<std::uint64_t>(p + field::PATH_START);
    const auto path_length = load_le<std::uint32_t>(p + field::PATH_LENGTH);
    // Subtracting instead of adding avoids a wrap with a huge path_start: in 100 bytes of paths,
    // start 90 and length 20 fail, as 20 exceeds the 10 left.
    if (path_length == 0 || path_start > paths_.size() || path_length > paths_.size() - path_start) {
        return "path outside the store";
    }
    if (paths_checked_ && load_le<std::uint32_t>(p + field::PATH_CHECKSUM) !=
                              path_checksum(paths_.data() + path_start, path_length)) {
        return "path damaged (checksum mismatch)";
    }
    const std::size_t profile = p[field::PROFILE_LENGTH];
    const auto length = load_le<std::uint64_t>(p + field::LENGTH);
    const FilterWords fine = words_at(p);
    const FilterWords coarse = words_at(p + field::COARSE_WORDS);
    if (profile > field::PROFILE_ROOM) return "entropy profile longer than any input gives";
    const std::uint8_t flags = bytes_[STORE_HEADER_SIZE + i * STORE_SUMMARY_SIZE + field::SUMMARY_FLAGS];
    if (flags_known_ && (flags & ~(field::FLAG_SMALL | field::FLAG_CODE)) != 0) return "unknown flags in its summary";
    if (summary(i).code) {
        if (band == 0) return "a plain record with a code fingerprint";
        if (auto damage = code_damage(i)) return damage;
    }
    // Plain records have no input length to derive a band or profile size from, so the tests based
    // on length apply to the other bands.
    if (band == 0) {
        if (length != 0 || bit_count(coarse) != 0) return "a plain record with banded fields";
    } else {
        if (length == 0 || band != band_of_length(length)) return "its band does not belong to its input length";
        if (profile != entropy_profile_size(length)) return "its entropy profile does not fit its input length";
        for (std::size_t w = 0; w < BLOOM_WORDS; ++w) {
            if ((coarse[w] & ~fine[w]) != 0) return "its coarse filter has bits its fine filter lacks";
        }
    }
    if (load_le<std::uint16_t>(p + field::FINE_BITS) != bit_count(fine) ||
        load_le<std::uint16_t>(p + field::COARSE_BITS) != bit_count(coarse)) {
        return "bit counts do not match its filters";
    }
    // Left until last, because view_of follows the path and profile fields without checking them.
    // Rebuilding the summary from the record exposes one that would make a search misjudge it.
    if (summary(i) != summary_of(view_of(i))) return "its summary does not match it";
    return std::nullopt;
}

// Makes views into the store's bytes, copying neither path nor profile. The offsets are used as
// they stand, so damage_of must have bounded them first. Both filters of a fingerprint share one
// profile, and code stays empty without the summary's flag.
RecordView StoreReader::view_of(std::size_t i) const noexcept {
    const std::uint8_t* p = record_bytes(i);
    const auto path_start = load_le<std::uint64_t>(p + field::PATH_START);
    const auto path_length = load_le<std::uint32_t>(p + field::PATH_LENGTH);
    const std::span<const std::uint8_t> profile(p + field::PROFILE, p[field::PROFILE_LENGTH]);
    std::optional<BandedView> code;
    const std::uint8_t* c = summary(i).code ? code_bytes(i) : nullptr;
    if (c != nullptr) {
        const std::span<const std::uint8_t> code_profile(c + field::CODE_PROFILE, c[field::CODE_PROFILE_LENGTH]);
        code = BandedView{load_le<std::uint64_t>(c + field::CODE_LENGTH), c[field::CODE_BAND],
                          FingerprintView(words_at(c), code_profile),
                          FingerprintView(words_at(c + field::COARSE_WORDS), code_profile)};
    }
    return RecordView{
        std::string_view(reinterpret_cast<const char*>(paths_.data() + path_start), path_length),
        load_le<std::uint64_t>(p + field::LENGTH),
        p[field::BAND],
        FingerprintView(words_at(p), profile),
        load_le<std::uint16_t>(p + field::FINE_BITS),
        FingerprintView(words_at(p + field::COARSE_WORDS), profile),
        load_le<std::uint16_t>(p + field::COARSE_BITS),
        code,
    };
}

// Checks a record on its first request and answers from states_ afterwards: 0 is unchecked, 1
// sound, 2 damaged. A damaged record gives nothing on later calls too, but is reported once. i
// must be below the record count, which is not tested here.
std::optional<RecordView> StoreReader::record(std::size_t i) const {
    std::uint8_t state = states_[i].load(std::memory_order_acquire);
    if (state == 0) {
        const auto damage = damage_of(i);
        // The exchange succeeds while the state is still 0. Threads that lose the race reach the
        // same verdict from the same bytes, so each can go on with its own found.
        std::uint8_t unchecked = 0;
        const std::uint8_t found = damage ? 2 : 1;
        // Only the thread that settles the record reports it.
        if (states_[i].compare_exchange_strong(unchecked, found, std::memory_order_acq_rel) && damage && on_damage_) {
            on_damage_(i, *damage);
        }
        state = found;
    }
    if (state == 2) return std::nullopt;
    return view_of(i);
}

}  // namespace quorvelin
