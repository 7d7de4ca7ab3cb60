// Untrusted binary stores: any bytes are refused with a reason or read
// record by record, each record either left out as damaged or sound enough
// to score against itself. The first byte asks for the checksums (the
// paths' too) to be rewritten first, so that the checks behind them are
// reached too.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "store/store_format.hpp"
#include "store/store_reader.hpp"

using namespace quorvelin;

// A refused store or a damaged record is an accepted outcome. Only a record the reader hands out
// as sound, yet which breaks one of the checks below, aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::vector<std::uint8_t> bytes(data + 1, data + size);
    // An odd first byte repairs the checksums and an even one leaves them as they came, so both
    // the checksum refusals and the code behind them are exercised.
    if ((data[0] & 1) != 0 && bytes.size() >= STORE_HEADER_SIZE) {
        const std::uint64_t count = load_le<std::uint64_t>(bytes.data() + store_field::COUNT);
        const std::size_t room = (bytes.size() - STORE_HEADER_SIZE) / (STORE_SUMMARY_SIZE + STORE_RECORD_SIZE);
        // The count is any 64-bit value from the input. Comparing it with a quotient avoids a
        // product that could wrap, and once it passes, every summary and record offset below stays
        // inside the buffer.
        if (count <= room) {
            const std::size_t records = STORE_HEADER_SIZE + count * STORE_SUMMARY_SIZE;
            for (std::size_t k = 0; k < count; ++k) {
                std::uint8_t* record = bytes.data() + records + k * STORE_RECORD_SIZE;
                const std::uint64_t paths = records + count * STORE_RECORD_SIZE;
                const auto start = load_le<std::uint64_t>(record + store_field::PATH_START);
                const auto length = load_le<std::uint32_t>(record + store_field::PATH_LENGTH);
                // Written as subtractions because start plus length could wrap. With 100 bytes
                // after the records, start 90 and length 10 pass, while length 11 leaves the path
                // checksum as it was.
                if (start <= bytes.size() - paths && length <= bytes.size() - paths - start) {
                    store_le<std::uint32_t>(record + store_field::PATH_CHECKSUM,
                                                path_checksum(bytes.data() + paths + start, length));
                }
                // Covers the record's bytes before this field, so it is taken after the path
                // checksum has been stored in the record.
                store_le<std::uint64_t>(record + store_field::RECORD_CHECKSUM,
                                            store_checksum(record, store_field::RECORD_CHECKSUM));
            }
            store_le<std::uint64_t>(bytes.data() + store_field::SUMMARY_CHECKSUM,
                                        store_checksum(bytes.data() + STORE_HEADER_SIZE, count * STORE_SUMMARY_SIZE));
            // The code fingerprints, as many as fit after the records.
            const std::size_t codes_at = records + count * STORE_RECORD_SIZE;
            const std::uint64_t codes = load_le<std::uint64_t>(bytes.data() + store_field::CODE_COUNT);
            // The code count is not checked beforehand; the size test ends the loop at the last
            // whole entry, however large the count claims to be.
            for (std::uint64_t c = 0; c < codes && codes_at + (c + 1) * STORE_CODE_SIZE <= bytes.size(); ++c) {
                std::uint8_t* code = bytes.data() + codes_at + c * STORE_CODE_SIZE;
                store_le<std::uint64_t>(code + store_field::CODE_CHECKSUM,
                                        store_checksum(code, store_field::CODE_CHECKSUM));
            }
        }
        // Rewritten even when the count does not fit, so that the reader also meets an impossible
        // count under a matching header checksum.
        store_le<std::uint64_t>(bytes.data() + store_field::HEADER_CHECKSUM,
                                    store_checksum(bytes.data(), store_field::HEADER_CHECKSUM));
        store_le<std::uint64_t>(bytes.data() + store_field::CODE_HEADER_CHECKSUM,
                                store_checksum(bytes.data(), store_field::CODE_HEADER_CHECKSUM));
    }
    std::size_t damaged = 0;
    auto reader = StoreReader::open(bytes, [&](std::size_t, const std::string&) { ++damaged; });
    if (!reader) return 0;
    for (std::size_t i = 0; i < reader->size(); ++i) {
        const auto record = reader->record(i);
        if (!record) continue;
        const auto* start = reinterpret_cast<const char*>(bytes.data());
        // The path must point into the input buffer itself, so bytes has to outlive the reader and
        // its records.
        if (record->path.empty() || record->path.data() < start ||
            record->path.data() + record->path.size() > start + bytes.size()) {
            std::abort();
        }
        // The summary stored apart from the record must equal the one computed from it.
        if (record->fine.entropy.size() > 130 || record_score(*record, *record) != 100 ||
            reader->summary(i) != summary_of(*record)) {
            std::abort();
        }
        // A code fingerprint may accompany only a banded record, and is held to the same entropy
        // limit and self-score.
        if (record->code && (!record->banded() || record->code->fine.entropy.size() > 130 ||
                             banded_score(*record->code, *record->code) != 100)) {
            std::abort();
        }
    }
    return 0;
}
