/*
 * Turns the records of a store into an index file: a table of bucket starts, the record numbers
 * listed in each bucket, and each record's sketches. spill keys the records batch by batch and
 * appends their entries, sorted by part, and their sketches to two scratch files; place_entries
 * and copy_sketches read these back and write them to their final places. What both write goes
 * through PlacedWriter, which feeds one shared BlockChecksums. The checksums are complete only
 * once both have flushed, and the header, which covers them, is written after that.
 */
#include "store/index_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <vector>

#include "driver/engine.hpp"
#include "io/system_io.hpp"
#include "store/store_format.hpp"

namespace quorvelin {
namespace {

// Records are handed to tasks in runs of this length: a full batch of the default 32768 records
// makes 32768 / 4096 = 8 tasks.
constexpr std::size_t RECORDS_PER_TASK = 4096;
// A record's sketch is the fine filter's half followed by the coarse filter's; key_records copies
// the two halves side by side, so together they must fill the slot exactly.
static_assert(INDEX_SKETCH_SIZE == 2 * SKETCH_BYTES);

// Entries are spilled in parts by the top PART_BITS of their keys' top 32
// bits, so a part holds whole buckets once there are 2^PART_BITS buckets or
// more, and a bucket's entries can be gathered without reading the rest.
constexpr unsigned PART_BITS = 10;
constexpr std::size_t PARTS = std::size_t{1} << PART_BITS;
constexpr std::size_t IO_CHUNK = std::size_t{4} << 20;

// One listing of a record under a key: the key's top 32 bits pick its bucket.
struct Entry {
    std::uint32_t top;
    // write_index refuses stores of 2^32 records or more, so a record's number fits.
    std::uint32_t record;
};
// Entries go to the scratch file as raw memory and are found again by number times this size.
static_assert(sizeof(Entry) == 8);

std::size_t part_of(std::uint32_t top) noexcept {
    // A part is a run of 2^22 values of top: 0x00C00000 >> 22 is 3, so that entry goes to part 3.
    return top >> (32 - PART_BITS);
}

Unexpected<std::string> failure(const char* what) {
    return Unexpected{system_reason(what)};
}

// pread may give fewer bytes than asked for, so the loop goes on from done until size is reached,
// and an interrupted call is tried again. A false result leaves its cause in errno; reading
// nothing sets no cause, so one is put there.
bool read_all_at(int fd, void* into, std::size_t size, std::uint64_t offset) noexcept {
    auto* bytes = static_cast<std::uint8_t*>(into);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got == 0) errno = EIO;  // the scratch file is ours: shorter than written means it was lost
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The block checksums of the index's data (starts, entries and sketches),
// taken from its bytes as they are written: in pieces that never overlap,
// in any order. A block written in several pieces is kept until it is
// whole.
class BlockChecksums {
public:
    explicit BlockChecksums(const IndexLayout& layout)
        : base_(layout.starts_offset), size_(layout.data_size), sums_(layout.blocks) {}

    // bytes are the file's from its offset at.
    void add(std::uint64_t at, const std::uint8_t* bytes, std::size_t size) {
        // From here on at counts from the start of the data, where block 0 begins, and no longer
        // from the start of the file.
        at -= base_;
        const std::uint64_t end = at + size;
        // Blocks from first_whole up to, but not including, end_whole lie fully inside this piece.
        // A piece from 0.5 to 3.25 blocks gives 1 and 3: blocks 1 and 2 are summed straight from
        // bytes, while the half block before them and the quarter after go to keep. The last block
        // of the data may be short, so a piece that reaches size_ counts it as whole.
        const std::uint64_t first_whole = (at + INDEX_BLOCK_SIZE - 1) / INDEX_BLOCK_SIZE;
        const std::uint64_t end_whole = end == size_ ? sums_.size() : end / INDEX_BLOCK_SIZE;
        // A piece within one block, or one across a boundary that fills neither side, has no whole
        // block. An empty piece ends here too, and keep does nothing with it.
        if (first_whole >= end_whole) {
            keep(at, bytes, size);
            return;
        }
        keep(at, bytes, first_whole * INDEX_BLOCK_SIZE - at);
        // Each block has its own element of sums_, so the tasks need no lock; partial_ is changed
        // only outside this loop.
        parallel_for(first_whole, end_whole, [&](std::size_t block) {
            const std::uint64_t start = block * INDEX_BLOCK_SIZE;
            sums_[block] = store_checksum(bytes + (start - at), length(block));
        });
        // After a short last block, end_whole * INDEX_BLOCK_SIZE lies beyond end; the minimum
        // makes the tail empty where the unsigned subtraction would otherwise wrap around.
        const std::uint64_t tail = std::min(end, end_whole * INDEX_BLOCK_SIZE);
        keep(tail, bytes + (tail - at), end - tail);
    }

    // Every block's, once every byte was added.
    const std::vector<std::uint64_t>& sums() const {
        // A block that got only some of its bytes is still in partial_, as happens when a writer
        // was not flushed.
        check(partial_.empty(), "every block of the index written whole");
        return sums_;
    }

private:
    // filled counts bytes and not places: a byte added twice would complete the block early, with
    // a gap of zeros in it.
    struct Partial {
        std::vector<std::uint8_t> bytes;
        std::size_t filled = 0;
    };

    std::size_t length(std::uint64_t block) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(INDEX_BLOCK_SIZE, size_ - block * INDEX_BLOCK_SIZE));
    }

    void keep(std::uint64_t at, const std::uint8_t* bytes, std::size_t size) {
        while (size > 0) {
            const std::uint64_t block = at / INDEX_BLOCK_SIZE;
            const std::size_t offset = static_cast<std::size_t>(at % INDEX_BLOCK_SIZE);
            // Stops at the block's end, so a piece that crosses a boundary is split over several
            // turns of the loop.
            const std::size_t take = std::min(size, length(block) - offset);
            Partial& partial = partial_[block];
            partial.bytes.resize(length(block));
            std::memcpy(partial.bytes.data() + offset, bytes, take);
            partial.filled += take;
            if (partial.filled == partial.bytes.size()) {
                // The bytes are dropped as soon as their checksum is known. partial refers into
                // the map and must not be used after the erase.
                sums_[block] = store_checksum(partial.bytes.data(), partial.bytes.size());
                partial_.erase(block);
            }
            at += take;
            bytes += take;
            size -= take;
        }
    }

    std::uint64_t base_;
    std::uint64_t size_;
    std::vector<std::uint64_t> sums_;
    // Several blocks can be open at once, because bucket starts and entries are written in turn at
    // two places of the file. A block in which one region ends and the next begins is filled by
    // two writers.
    std::map<std::uint64_t, Partial> partial_;
};

// Writes a stream of bytes from an offset of a file, through a buffer,
// taking their checksums on the way.
class PlacedWriter {
public:
    // Each writer keeps its own offset, so two can work in turn on one descriptor. Nothing is
    // written on destruction: whoever holds the writer must call flush at the end and look at its
    // result. checksums must outlive the writer.
    PlacedWriter(int fd, std::uint64_t offset, BlockChecksums& checksums)
        : fd_(fd), offset_(offset), checksums_(checksums) {
        buffer_.reserve(IO_CHUNK);
    }

    bool put(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (size > 0) {
            // The buffer is filled to exactly IO_CHUNK before it is flushed and so never outgrows
            // its reserve. With 2 bytes of room, a 4-byte value is split: 2 bytes before the
            // flush, 2 after it.
            const std::size_t room = std::min(size, IO_CHUNK - buffer_.size());
            buffer_.insert(buffer_.end(), bytes, bytes + room);
            bytes += room;
            size -= room;
            if (buffer_.size() == IO_CHUNK && !flush()) return false;
        }
        return true;
    }

    bool flush() {
        std::size_t written = 0;
        // Bytes enter the checksums only after they were written, and offset_ then moves past
        // them, so the next chunk follows directly.
        if (!write_all_at(fd_, buffer_.data(), buffer_.size(), offset_, written)) return false;
        checksums_.add(offset_, buffer_.data(), buffer_.size());
        offset_ += buffer_.size();
        buffer_.clear();
        return true;
    }

private:
    int fd_;
    std::uint64_t offset_;
    BlockChecksums& checksums_;
    std::vector<std::uint8_t> buffer_;
};

// What the first pass leaves: the entries spilled batch by batch, each
// batch's in part order, and every record's sketches in record order.
struct Spilled {
    // Both descriptors are borrowed: write_index holds their owners until the index is finished.
    int entries_file = -1;
    int sketches_file = -1;
    std::uint64_t entries = 0;
    // The first entry of each part of each batch in the file; a batch's
    // PARTS + 1 of them, the last the next batch's first.
    std::vector<std::uint64_t> part_starts;
    std::size_t batches = 0;

    // part may also be PARTS, which gives the end of the batch's last part. Part 5 of batch 2 is
    // element 2 * 1025 + 5 = 2055.
    std::uint64_t part_start(std::size_t batch, std::size_t part) const { return part_starts[batch * (PARTS + 1) + part]; }
};

// The keys and sketches of records first to last: entries into tasks' lists
// in record order, sketches in place.
void key_records(const StoreReader& store, std::size_t first, std::size_t last,
                 std::vector<std::vector<Entry>>& per_task, std::vector<std::uint8_t>& sketches) {
    // A task writes only to its own list and its own stretch of sketches, so no lock is needed.
    // Tasks cover consecutive runs of records, so the lists read in task order are in record
    // order, whichever thread finished first.
    const std::size_t tasks = per_task.size();
    parallel_for(0, tasks, [&](std::size_t task) {
        std::array<std::int64_t, INDEX_KEYS_MAX> keys;
        auto& listed = per_task[task];
        listed.clear();
        const std::size_t end = std::min(last, first + (task + 1) * RECORDS_PER_TASK);
        for (std::size_t i = first + task * RECORDS_PER_TASK; i < end; ++i) {
            std::uint8_t* sketch = sketches.data() + (i - first) * INDEX_SKETCH_SIZE;
            const auto record = store.record(i);
            if (!record || !record->banded()) {
                // sketches may still hold the previous batch here, so a record without keys has to
                // be zeroed explicitly. It keeps its slot all the same, because a sketch is found
                // by its record's number.
                std::memset(sketch, 0, INDEX_SKETCH_SIZE);
                continue;
            }
            // The keys of banded_keys, the fine filter's first.
            FilterSketch fine;
            FilterSketch coarse;
            // The fine filter's keys fill the front of keys and the coarse filter's follow from n
            // on, so the array must have room for both.
            std::size_t n = filter_keys_and_sketch(record->fine.bloom, record->band, keys.data(), fine);
            n += filter_keys_and_sketch(record->coarse.bloom, record->band + 1, keys.data() + n, coarse);
            for (std::size_t k = 0; k < n; ++k) {
                // Nothing is merged here: a record with two keys in one bucket is listed there
                // twice.
                listed.push_back(Entry{static_cast<std::uint32_t>(bucket_of(keys[k], 32)), static_cast<std::uint32_t>(i)});
            }
            std::memcpy(sketch, fine.data(), SKETCH_BYTES);
            std::memcpy(sketch + SKETCH_BYTES, coarse.data(), SKETCH_BYTES);
        }
    });
}

Expected<std::monostate, std::string> spill(const StoreReader& store, const IndexBuild& build, Spilled& spilled) {
    const std::size_t count = store.size();
    // A batch of zero records would never move first forward.
    const std::size_t batch = std::max<std::size_t>(1, build.records_per_batch);
    std::vector<std::vector<Entry>> per_task;
    std::vector<std::uint8_t> sketches;
    std::vector<Entry> ordered;
    for (std::size_t first = 0; first < count; first += batch) {
        const std::size_t last = std::min(count, first + batch);
        sketches.resize((last - first) * INDEX_SKETCH_SIZE);
        // Rounded up: 5000 records give (5000 + 4095) / 4096 = 2 tasks, of 4096 and 904 records.
        // Shrinking for a short last batch also drops lists that still hold entries of the batch
        // before.
        per_task.resize((last - first + RECORDS_PER_TASK - 1) / RECORDS_PER_TASK);
        key_records(store, first, last, per_task, sketches);

        // A stable counting sort by part keeps each part's entries in record order.
        std::array<std::uint64_t, PARTS + 1> starts{};
        for (const auto& listed : per_task) {
            // Counts go one place up, so that the running sum below turns them into starts. Three
            // entries of parts 0, 2 and 0 give the starts 0, 2, 2, 3, and are placed at 0, 2 and
            // 1.
            for (const Entry& entry : listed) ++starts[part_of(entry.top) + 1];
        }
        for (std::size_t p = 0; p < PARTS; ++p) starts[p + 1] += starts[p];
        ordered.resize(starts[PARTS]);
        std::array<std::uint64_t, PARTS> cursor;
        std::copy(starts.begin(), starts.end() - 1, cursor.begin());
        for (const auto& listed : per_task) {
            for (const Entry& entry : listed) ordered[cursor[part_of(entry.top)]++] = entry;
        }
        // This has to come before entries grows: the batch's starts count on from the end of the
        // batches before it.
        for (std::uint64_t start : starts) spilled.part_starts.push_back(spilled.entries + start);
        spilled.entries += ordered.size();
        ++spilled.batches;
        // Bucket starts are 32-bit numbers of entries and the last one is the total itself, so the
        // total has to stay below 2^32.
        if (spilled.entries >= (std::uint64_t{1} << 32)) {
            return Unexpected{std::string("too many records for one index (at most about 20 million)")};
        }
        // Both files grow in batch order, so an entry is found by its number in the one and a
        // sketch by its record's number in the other.
        if (!write_all(spilled.entries_file, reinterpret_cast<const std::uint8_t*>(ordered.data()),
                       ordered.size() * sizeof(Entry)) ||
            !write_all(spilled.sketches_file, sketches.data(), sketches.size())) {
            return failure("writing a scratch file");
        }
    }
    return std::monostate{};
}

// The second pass: the bucket starts and the entries, group of parts by
// group, each group's entries ordered by bucket and, within a bucket, by
// record.
Expected<std::monostate, std::string> place_entries(const Spilled& spilled, unsigned bucket_bits, int out,
                                                    const IndexLayout& layout, BlockChecksums& checksums,
                                                    std::uint64_t group_bytes) {
    // A power of two, so that each group is a range of top bits. With 100 million entries,
    // 800,000,000 bytes / 64 MiB is 11, which becomes 16 groups of 64 parts. group_bytes is an aim
    // and not a bound: there are never more groups than parts, and keys may fall unevenly.
    const std::uint64_t wanted_groups =
        std::bit_ceil(std::max<std::uint64_t>(1, spilled.entries * sizeof(Entry) / std::max<std::uint64_t>(1, group_bytes)));
    // A group holds whole buckets: with fewer buckets than parts, each group
    // is one bucket.
    const unsigned group_bits = std::min({PART_BITS, bucket_bits, static_cast<unsigned>(std::countr_zero(wanted_groups))});
    const std::size_t parts_per_group = PARTS >> group_bits;
    // With 2^20 buckets in 16 groups, each group has 2^16 buckets.
    const std::uint64_t buckets_per_group = std::uint64_t{1} << (bucket_bits - group_bits);
    const unsigned shift = 32 - bucket_bits;

    PlacedWriter starts(out, layout.starts_offset, checksums);
    PlacedWriter listed(out, layout.entries_offset, checksums);
    std::uint32_t start = 0;
    // The table has one element more than there are buckets: a leading zero, then each bucket's
    // end, which is also the next one's start. Buckets of 2, 0 and 3 entries give 0, 2, 2, 5.
    if (!starts.put(&start, 4)) return failure("writing the index");
    std::vector<Entry> group;
    std::vector<std::uint32_t> records;
    std::vector<std::uint32_t> bucket_starts;
    for (std::size_t g = 0; g < (std::size_t{1} << group_bits); ++g) {
        const std::size_t first_part = g * parts_per_group;
        group.clear();
        // The group's parts lie side by side within a batch, so one stretch is read for each
        // batch. Going through the batches in order keeps lower record numbers first.
        for (std::size_t b = 0; b < spilled.batches; ++b) {
            const std::uint64_t from = spilled.part_start(b, first_part);
            const std::uint64_t to = spilled.part_start(b, first_part + parts_per_group);
            const std::size_t had = group.size();
            group.resize(had + (to - from));
            if (!read_all_at(spilled.entries_file, group.data() + had, (to - from) * sizeof(Entry),
                             from * sizeof(Entry))) {
                return failure("reading a scratch file");
            }
        }
        const std::uint64_t first_bucket = g * buckets_per_group;
        // The entry's bucket, counted from the group's first. With a single bucket shift is 32,
        // and shifting a 32-bit value that far is undefined, so that case is answered without a
        // shift.
        auto local = [&](const Entry& entry) -> std::uint64_t {
            return (bucket_bits == 0 ? 0 : entry.top >> shift) - first_bucket;
        };
        // With 2^9 buckets, parts 0 and 1 both belong to bucket 0, and record 7 of part 0 would
        // come before record 3 of part 1. From 2^10 buckets on, a bucket lies within one part and
        // the order left by spill is enough. Ties may fall either way: within a bucket, one
        // record's entries are written as the same number.
        if (parts_per_group > 1 && bucket_bits < PART_BITS) {
            // A bucket spans parts, whose entries interleave in record order.
            std::sort(group.begin(), group.end(),
                      [&](const Entry& a, const Entry& b) { return a.record < b.record; });
        }
        // Within each batch every part is in record order and the batches
        // follow each other, so a stable counting sort by bucket leaves each
        // bucket's records ascending.
        bucket_starts.assign(buckets_per_group + 1, 0);
        for (const Entry& entry : group) ++bucket_starts[local(entry) + 1];
        for (std::uint64_t k = 0; k < buckets_per_group; ++k) bucket_starts[k + 1] += bucket_starts[k];
        records.resize(group.size());
        {
            // The cursors are a copy, since bucket_starts is needed unchanged for the table below.
            std::vector<std::uint32_t> cursor(bucket_starts.begin(), bucket_starts.end() - 1);
            for (const Entry& entry : group) records[cursor[local(entry)]++] = entry.record;
        }
        for (std::uint64_t k = 1; k <= buckets_per_group; ++k) {
            // bucket_starts counts within the group and start adds the groups before it. k begins
            // at 1 because the first bucket's start is already in the table, as the leading zero
            // or the previous group's end.
            const std::uint32_t next = start + bucket_starts[k];
            if (!starts.put(&next, 4)) return failure("writing the index");
        }
        start += static_cast<std::uint32_t>(group.size());
        // Only record numbers are written, as an entry's bucket follows from its place in the
        // list.
        if (!listed.put(records.data(), records.size() * 4)) return failure("writing the index");
    }
    // What is left in the buffers reaches the file and the checksums only here.
    if (!starts.flush() || !listed.flush()) return failure("writing the index");
    return std::monostate{};
}

Expected<std::monostate, std::string> copy_sketches(const Spilled& spilled, std::uint64_t records, int out,
                                                    const IndexLayout& layout, BlockChecksums& checksums) {
    std::vector<std::uint8_t> chunk(IO_CHUNK);
    const std::uint64_t size = records * INDEX_SKETCH_SIZE;
    PlacedWriter sketches(out, layout.sketches_offset, checksums);
    // The scratch file holds the sketches in record order already, so they are copied unchanged;
    // passing them through the writer brings them into the checksums. A store without records
    // copies nothing.
    for (std::uint64_t at = 0; at < size; at += IO_CHUNK) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(IO_CHUNK, size - at));
        if (!read_all_at(spilled.sketches_file, chunk.data(), piece, at)) return failure("reading a scratch file");
        if (!sketches.put(chunk.data(), piece)) return failure("writing the index");
    }
    if (!sketches.flush()) return failure("writing the index");
    return std::monostate{};
}

}  // namespace

Expected<std::monostate, std::string> write_index(const StoreReader& store, const StoreIdentity& identity,
                                                  std::FILE* out, const IndexBuild& build) {
    // From here on a record's number is kept in 32 bits.
    if (store.size() >= (std::uint64_t{1} << 32)) {
        return Unexpected{std::string("too many records for one index (at most about 20 million)")};
    }
    // The index is written through the descriptor, past the stream's buffer, so anything still
    // buffered has to go out first or it would land in the file later.
    if (std::fflush(out) != 0) return failure("writing the index");
    const int fd = ::fileno(out);
    auto entries_file = unnamed_temporary_file(build.scratch_folder);
    if (!entries_file) return Unexpected{"a scratch file in " + build.scratch_folder + ": " + entries_file.error()};
    const Descriptor entries_owner(*entries_file);
    auto sketches_file = unnamed_temporary_file(build.scratch_folder);
    if (!sketches_file) return Unexpected{"a scratch file in " + build.scratch_folder + ": " + sketches_file.error()};
    const Descriptor sketches_owner(*sketches_file);
    Spilled spilled;
    spilled.entries_file = entries_owner.get();
    spilled.sketches_file = sketches_owner.get();
    if (auto done = spill(store, build, spilled); !done) return done;
    const std::uint64_t entries = spilled.entries;
    const std::uint64_t wanted = std::max<std::uint64_t>(1, entries / INDEX_ENTRIES_PER_BUCKET);
    // The base-2 logarithm of wanted, rounded up: 5 wanted buckets become 8, whose bit width is 4,
    // which gives 3 bits. One wanted bucket gives 0 bits.
    const auto bucket_bits = static_cast<unsigned>(std::bit_width(std::bit_ceil(wanted)) - 1);
    const IndexLayout layout = index_layout(bucket_bits, entries, store.size());

    BlockChecksums checksums(layout);
    if (auto placed = place_entries(spilled, bucket_bits, fd, layout, checksums, build.group_bytes); !placed) return placed;
    if (auto copied = copy_sketches(spilled, store.size(), fd, layout, checksums); !copied) return copied;
    const std::vector<std::uint64_t>& sums = checksums.sums();

    std::array<std::uint8_t, INDEX_HEADER_SIZE> header{};
    std::copy(INDEX_MAGIC.begin(), INDEX_MAGIC.end(), header.begin());
    namespace field = index_field;
    store_le<std::uint32_t>(header.data() + field::VERSION, INDEX_VERSION);
    store_le<std::uint32_t>(header.data() + field::SCHEME, INDEX_KEY_SCHEME_ID);
    store_le<std::uint64_t>(header.data() + field::STORE_CHECKSUM, identity.header_checksum);
    store_le<std::uint64_t>(header.data() + field::STORE_SIZE, identity.size);
    store_le<std::uint64_t>(header.data() + field::STORE_COUNT, identity.count);
    store_le<std::uint32_t>(header.data() + field::BUCKET_BITS, bucket_bits);
    store_le<std::uint64_t>(header.data() + field::ENTRIES, entries);
    // The checksums form a chain: each block's covers its data, this one covers the list of block
    // checksums, and the header's covers this one.
    store_le<std::uint64_t>(header.data() + field::BLOCKS_CHECKSUM,
                            store_checksum(reinterpret_cast<const std::uint8_t*>(sums.data()), sums.size() * 8));
    // Covers the header's bytes before its own field, so those fields must be set by now.
    store_le<std::uint64_t>(header.data() + field::HEADER_CHECKSUM, store_checksum(header.data(), field::HEADER_CHECKSUM));
    const std::array<std::uint8_t, 8> padding{};
    // The gap between the data and the checksums is filled with zeros; it must be no longer than
    // the 8 bytes of padding.
    const std::size_t pad = layout.checksums_offset - (layout.starts_offset + layout.data_size);
    std::size_t written = 0;
    // The header goes in after all the data, so a build that failed before this point leaves a
    // file without the magic at its start.
    if (!write_all_at(fd, header.data(), header.size(), 0, written) ||
        !write_all_at(fd, padding.data(), pad, layout.starts_offset + layout.data_size, written) ||
        !write_all_at(fd, reinterpret_cast<const std::uint8_t*>(sums.data()), sums.size() * 8,
                      layout.checksums_offset, written)) {
        return failure("writing the index");
    }
    // The stream's own offset follows what was written beside it.
    if (::fseeko(out, static_cast<off_t>(layout.file_size), SEEK_SET) != 0) return failure("writing the index");
    return std::monostate{};
}

}  // namespace quorvelin
