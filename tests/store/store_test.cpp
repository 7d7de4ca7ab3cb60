// The binary store: what goes in comes out, grouped by band, and a damaged
// or forged store is refused or its records left out, never misread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "io/system_io.hpp"
#include "store/store_format.hpp"
#include "store/store_reader.hpp"
#include "store/store_writer.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Diagnostic sink that drops its message; the functions that generate fingerprints install it and
// set the null sink again when they are done.
void silent(std::string_view) {}

// Five banded records of different sizes and one plain record, the common input of the tests
// below.
std::vector<Record> sample_records() {
    set_diagnostic_sink(&silent);
    std::vector<Record> records;
    const char* recipes[] = {"text:1:90000", "text:2:3000", "rand:3:500000", "text:4:30000", "text:5:2000"};
    for (int n = 0; n < 5; ++n) {
        const auto data = testing::make_input(recipes[n]);
        // The newline and the byte 0xFF, which is not valid UTF-8, make sure that paths are kept
        // as raw bytes and not as lines or text.
        records.emplace_back("file " + std::to_string(n) + "\n\xff", *generate_banded(data, HashConfig{}));
    }
    // A plain fingerprint has no coarse filter, so this record takes the other branch wherever
    // banded() is asked.
    records.emplace_back("plain", *generate_fingerprint(testing::make_input("text:6:4000"), HashConfig{}));
    set_diagnostic_sink(nullptr);
    return records;
}

// Writes the records to a temporary file and returns its bytes, so that tests can damage a copy
// without touching the disk.
Bytes written(const std::vector<Record>& records) {
    auto writer = StoreWriter::create(temporary_folder());
    EXPECT_TRUE(writer.has_value());
    for (const auto& record : records) EXPECT_TRUE(writer->add(record.view()));
    std::FILE* out = std::tmpfile();
    EXPECT_TRUE(writer->finish(out));
    // finish leaves the position at the end, so ftell gives the size. It has to be read before the
    // rewind.
    Bytes bytes(static_cast<std::size_t>(std::ftell(out)));
    std::rewind(out);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), out), bytes.size());
    std::fclose(out);
    return bytes;
}

// Compares two records by content. Code fingerprints are left out, so a test that cares about them
// compares serialized_code besides.
bool same(const RecordView& a, const RecordView& b) {
    // The filters and profiles are views; copying them to vectors compares the values they show.
    auto words = [](FilterWords w) { return std::vector<std::uint64_t>(w.begin(), w.end()); };
    auto profile = [](const FingerprintView& f) { return Bytes(f.entropy.begin(), f.entropy.end()); };
    // The coarse parts are compared only for banded records. The bands have been found equal by
    // then, so asking a alone is enough.
    return a.path == b.path && a.length == b.length && a.band == b.band && words(a.fine.bloom) == words(b.fine.bloom) &&
           profile(a.fine) == profile(b.fine) && a.fine_bits == b.fine_bits &&
           (!a.banded() || (words(a.coarse.bloom) == words(b.coarse.bloom) && profile(a.coarse) == profile(b.coarse) &&
                            a.coarse_bits == b.coarse_bits));
}

TEST(Store, RecordsComeBackGroupedByBand) {
    const auto records = sample_records();
    const Bytes bytes = written(records);
    auto reader = StoreReader::open(bytes, [](std::size_t, const std::string& reason) { FAIL() << reason; });
    ASSERT_TRUE(reader.has_value()) << reader.error();
    ASSERT_EQ(reader->size(), records.size());
    // Marks the inputs already matched, so that each one accounts for a single record of the
    // store.
    std::vector<bool> seen(records.size());
    std::size_t next = 0;
    for (unsigned band = 0; band < STORE_BANDS; ++band) {
        const auto [first, last] = reader->band_range(band);
        // The ranges are half open and join without a gap: each band starts where the one before
        // ended, and the last has to end at the number of records.
        EXPECT_EQ(first, next);
        next = last;
        for (std::size_t i = first; i < last; ++i) {
            const auto view = reader->record(i);
            ASSERT_TRUE(view.has_value());
            EXPECT_EQ(view->band, band);
            // Within a band, in the order written.
            std::size_t k = 0;
            while (k < records.size() && (seen[k] || !same(records[k].view(), *view))) ++k;
            // k has run through all inputs when no unmatched one equals the record. This must end
            // the test, because seen[k] below would lie outside the vector.
            ASSERT_LT(k, records.size()) << "record " << i << " matches nothing written";
            for (std::size_t earlier = 0; earlier < k; ++earlier) {
                if (!seen[earlier]) {
                    // An earlier input still unmatched may only belong to another band. If inputs
                    // 1 and 4 shared a band and 4 came back first, input 1 would be found here and
                    // fail the test.
                    EXPECT_NE(records[earlier].view().band, band);
                }
            }
            seen[k] = true;
        }
    }
    EXPECT_EQ(next, records.size());
}

// A store without records has to be written and opened like any other, with every band range
// empty.
TEST(Store, EmptyStore) {
    const Bytes bytes = written({});
    auto reader = StoreReader::open(bytes, {});
    ASSERT_TRUE(reader.has_value()) << reader.error();
    EXPECT_EQ(reader->size(), 0U);
}

// Read from the header of the given bytes, so record_at and code_at, which build on it, find the
// right place only while that field is intact.
std::size_t count_of(const Bytes& bytes) {
    return load_le<std::uint64_t>(bytes.data() + store_field::COUNT);
}

// The summaries of all records lie between the header and the first record. The pointer goes into
// bytes and is no longer valid once the vector is resized.
std::uint8_t* record_at(Bytes& bytes, std::size_t i) {
    return bytes.data() + STORE_HEADER_SIZE + count_of(bytes) * STORE_SUMMARY_SIZE + i * STORE_RECORD_SIZE;
}

// Rewrites the checksum of record i (or of the summaries and the header for
// npos), as a forger would.
void reseal(Bytes& bytes, std::size_t i) {
    if (i == std::string::npos) {
        // The summary checksum is put in place first and the header checksum is taken last, over
        // the bytes in front of its own field.
        store_le<std::uint64_t>(bytes.data() + store_field::SUMMARY_CHECKSUM,
                                store_checksum(bytes.data() + STORE_HEADER_SIZE, count_of(bytes) * STORE_SUMMARY_SIZE));
        store_le<std::uint64_t>(bytes.data() + store_field::HEADER_CHECKSUM,
                                store_checksum(bytes.data(), store_field::HEADER_CHECKSUM));
        return;
    }
    std::uint8_t* record = record_at(bytes, i);
    // The checksum covers the record up to the checksum field, so it has to be rewritten after the
    // damage is done.
    store_le<std::uint64_t>(record + store_field::RECORD_CHECKSUM,
                            store_checksum(record, store_field::RECORD_CHECKSUM));
}

TEST(Store, DamagedHeadersAreRefused) {
    // One good store serves all cases; each works on its own copy.
    const Bytes good = written(sample_records());
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* reason;
    };
    // Cases that change a size or leave a checksum stale are caught by the outer checks. The
    // others are resealed to get past these and reach the check of the field itself.
    const Case cases[] = {
        {"cut", [](Bytes& b) { b.resize(b.size() - 1); }, "cut short"},
        {"cut inside the records", [](Bytes& b) { b.resize(STORE_HEADER_SIZE + 100); }, "cut short"},
        {"header only", [](Bytes& b) { b.resize(100); }, "header cut short"},
        {"extended", [](Bytes& b) { b.push_back(0); }, "cut short or extended"},
        {"header byte", [](Bytes& b) { b[20] ^= 1; }, "checksum mismatch"},
        {"version",
         [](Bytes& b) {
             b[store_field::VERSION] = 5;
             // Without resealing, the changed version would be reported as a checksum mismatch.
             reseal(b, std::string::npos);
         },
         "version 5"},
        {"count",
         [](Bytes& b) {
             // The header now claims 200 records where six were written, so the size computed from
             // it no longer fits the file.
             b[store_field::COUNT] = 200;
             reseal(b, std::string::npos);
         },
         "does not match"},
        {"bands out of order",
         [](Bytes& b) {
             // Entries of the band table are 8 bytes wide, so this is the one with index 5. Its
             // start of 9 lies beyond the six records.
             b[store_field::BAND_STARTS + 8 * 5] = 9;
             reseal(b, std::string::npos);
         },
         "band table"},
        {"a summary", [](Bytes& b) { b[STORE_HEADER_SIZE + 2] ^= 1; }, "summaries damaged"},
    };
    for (const auto& c : cases) {
        Bytes bytes = good;
        c.damage(bytes);
        const auto reader = StoreReader::open(bytes, {});
        ASSERT_FALSE(reader.has_value()) << c.what;
        // The reason is checked too, so a case cannot pass by being refused for something else.
        EXPECT_NE(reader.error().find(c.reason), std::string::npos) << c.what << ": " << reader.error();
    }
}

// Damage to one record must not cost the others: the store still opens, the victim gives no
// record, and its reason is reported a single time.
TEST(Store, DamagedRecordsAreLeftOutAndReportedOnce) {
    const Bytes good = written(sample_records());
    namespace f = store_field;
    struct Case {
        const char* what;
        std::function<void(std::uint8_t*)> damage;
        // When false, the stale checksum itself is what the reader should notice; when true, the
        // checksum fits and the fields have to contradict each other.
        bool forged;  // checksum rewritten
        const char* reason;
        // Has a default, so that only the case that damages a summary needs to give it.
        bool summary = false;  // the damage is to the record's summary
    };
    const Case cases[] = {
        {"a flipped filter bit", [](std::uint8_t* r) { r[77] ^= 4; }, false, "checksum mismatch"},
        {"a flipped filter bit, resealed", [](std::uint8_t* r) { r[77] ^= 4; }, true, "bit counts"},
        {"another band", [](std::uint8_t* r) { r[f::BAND] = 40; }, true, "wrong band"},
        {"another length", [](std::uint8_t* r) { r[f::LENGTH + 3] ^= 1; }, true, "input length"},
        {"a long profile", [](std::uint8_t* r) { r[f::PROFILE_LENGTH] = 131; }, true, "longer than any input"},
        {"a path outside", [](std::uint8_t* r) { r[f::PATH_START + 5] = 1; }, true, "path outside"},
        {"a path checksum", [](std::uint8_t* r) { r[f::PATH_CHECKSUM] ^= 1; }, true, "path damaged"},
        {"an empty path", [](std::uint8_t* r) { std::fill(r + f::PATH_LENGTH, r + f::PATH_LENGTH + 4, 0); }, true,
         "path outside"},
        {"a coarse bit alone",
         [](std::uint8_t* r) {
             // Clears the first 8 bytes of the fine filter and sets the same stretch of the coarse
             // one. Each coarse bit needs its fine bit, so the coarse filter no longer lies inside
             // the fine one.
             std::fill(r, r + 8, 0);
             std::fill(r + f::COARSE_WORDS, r + f::COARSE_WORDS + 8, 0xFF);
         },
         true, "coarse filter"},
        {"a summary that undercounts", [](std::uint8_t* s) { s[f::SUMMARY_FINE_BITS] ^= 1; }, true,
         "summary does not match", true},
    };
    for (const auto& c : cases) {
        Bytes bytes = good;
        // The last record is a banded one of the highest band.
        auto probe = StoreReader::open(bytes, {});
        // The number is taken from the undamaged copy, before anything is changed.
        const std::size_t victim = probe->size() - 1;
        if (c.summary) {
            c.damage(bytes.data() + STORE_HEADER_SIZE + victim * STORE_SUMMARY_SIZE);
            // Summaries are covered by a checksum in the header, not by that of the record, so
            // this case reseals the header part.
            reseal(bytes, std::string::npos);
        } else {
            c.damage(record_at(bytes, victim));
            if (c.forged) reseal(bytes, victim);
        }
        // A fresh list for each case. The callback holds a reference to it, so it is declared
        // before the reader.
        std::vector<std::pair<std::size_t, std::string>> reports;
        auto reader = StoreReader::open(
            bytes, [&](std::size_t i, const std::string& reason) { reports.emplace_back(i, reason); });
        ASSERT_TRUE(reader.has_value()) << c.what;
        // The second round asks for the damaged record again. It must be refused again, but
        // without a second report.
        for (int round = 0; round < 2; ++round) {
            for (std::size_t i = 0; i < reader->size(); ++i) {
                // Every record except the victim can still be read.
                EXPECT_EQ(reader->record(i).has_value(), i != victim) << c.what;
            }
        }
        ASSERT_EQ(reports.size(), 1U) << c.what;
        EXPECT_EQ(reports[0].first, victim);
        EXPECT_NE(reports[0].second.find(c.reason), std::string::npos) << c.what << ": " << reports[0].second;
    }
}

// Opens a store, reads each record once and returns what the callback was told as pairs of record
// number and reason. An empty result means that no damage was found.
std::vector<std::pair<std::size_t, std::string>> damage_reported(const Bytes& bytes) {
    std::vector<std::pair<std::size_t, std::string>> reports;
    auto reader =
        StoreReader::open(bytes, [&](std::size_t i, const std::string& reason) { reports.emplace_back(i, reason); });
    // A fatal assertion cannot be used in a function that returns a value, so the loop below tests
    // the reader itself.
    EXPECT_TRUE(reader.has_value()) << reader.error();
    // Records are checked when they are read, so the call is made only for its reports and the
    // result is dropped.
    for (std::size_t i = 0; reader && i < reader->size(); ++i) reader->record(i);
    return reports;
}

TEST(Store, AFlippedPathByteIsADamagedRecord) {
    Bytes bytes = written(sample_records());
    // This store has neither code fingerprints nor items, so its last byte belongs to a path. The
    // record and its checksum are untouched; only the path checksum kept in the record no longer
    // fits.
    bytes.back() ^= 0x10;  // in the last path
    const auto reports = damage_reported(bytes);
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_NE(reports[0].second.find("path damaged"), std::string::npos) << reports[0].second;
}

// Turns a current store into one of the older version: path checksums zeroed, version number set
// back, and all checksums rewritten to match.
TEST(Store, VersionOneStoresAreReadWithTheirPathsUnchecked) {
    const auto records = sample_records();
    Bytes bytes = written(records);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::fill_n(record_at(bytes, i) + store_field::PATH_CHECKSUM, 4, 0);
        // The record has just been changed, so its checksum is renewed; otherwise the reader would
        // report the record as damaged.
        reseal(bytes, i);
    }
    store_le<std::uint32_t>(bytes.data() + store_field::VERSION, STORE_VERSION_UNCHECKED_PATHS);
    reseal(bytes, std::string::npos);
    // In a store of the current version, path checksums that do not fit would be reported as
    // damaged paths. Here the zeroes have to be ignored.
    EXPECT_TRUE(damage_reported(bytes).empty());
    const auto reader = StoreReader::open(bytes, {});
    ASSERT_TRUE(reader.has_value()) << reader.error();
    for (std::size_t i = 0; i < reader->size(); ++i) {
        const auto view = reader->record(i);
        ASSERT_TRUE(view.has_value());
        // Only the content is compared; the order within the bands is the subject of an earlier
        // test.
        EXPECT_TRUE(
            std::any_of(records.begin(), records.end(), [&](const Record& r) { return same(r.view(), *view); }));
    }
}

// The sample records, two of them with code fingerprints of other lengths
// than their content (any banded fingerprint stands for one here).
std::vector<Record> records_with_code() {
    // Starts from the same records as sample_records, so that with the code taken out again the
    // two sets can be compared byte for byte.
    auto records = sample_records();
    set_diagnostic_sink(&silent);
    // with_code makes a new record from the view, and this is complete before the assignment
    // replaces the record the view looks into.
    records[0] = with_code(records[0].view(), *generate_banded(testing::make_input("text:7:20000"), HashConfig{}));
    records[3] = with_code(records[3].view(), *generate_banded(testing::make_input("text:8:70000"), HashConfig{}));
    set_diagnostic_sink(nullptr);
    return records;
}

// Code fingerprints lie behind the summaries and the records. c counts them in the order they lie
// there; the record each belongs to is named in its CODE_RECORD field.
std::uint8_t* code_at(Bytes& bytes, std::size_t c) {
    return bytes.data() + STORE_HEADER_SIZE + count_of(bytes) * (STORE_SUMMARY_SIZE + STORE_RECORD_SIZE) +
           c * STORE_CODE_SIZE;
}

// Renews the checksum of one code fingerprint, which has its own apart from that of the record it
// belongs to.
void reseal_code(Bytes& bytes, std::size_t c) {
    std::uint8_t* code = code_at(bytes, c);
    store_le<std::uint64_t>(code + store_field::CODE_CHECKSUM, store_checksum(code, store_field::CODE_CHECKSUM));
}

// A store with code fingerprints has a second header checksum, which covers the fields up to its
// own place. reseal goes first, so that the second is taken over the final bytes.
void reseal_code_header(Bytes& bytes) {
    reseal(bytes, std::string::npos);
    store_le<std::uint64_t>(bytes.data() + store_field::CODE_HEADER_CHECKSUM,
                            store_checksum(bytes.data(), store_field::CODE_HEADER_CHECKSUM));
}

TEST(Store, CodeFingerprintsComeBackWithTheirRecords) {
    const auto records = records_with_code();
    const Bytes bytes = written(records);
    // Two of the six records have code, which is enough to raise the version of the whole store.
    EXPECT_EQ(load_le<std::uint32_t>(bytes.data() + store_field::VERSION), STORE_VERSION_CODE);
    EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + store_field::CODE_COUNT), 2U);
    auto reader = StoreReader::open(bytes, [](std::size_t, const std::string& reason) { FAIL() << reason; });
    ASSERT_TRUE(reader.has_value()) << reader.error();
    ASSERT_EQ(reader->size(), records.size());
    std::size_t with_code = 0;
    for (std::size_t i = 0; i < reader->size(); ++i) {
        const auto view = reader->record(i);
        ASSERT_TRUE(view.has_value());
        // The summary has a flag for the code, which must agree with what the record itself gives.
        EXPECT_EQ(reader->summary(i).code, view->code.has_value());
        // same leaves the code out, so the input is found by its content and its code can then be
        // compared on its own, also for records that have none.
        const auto written_as = std::find_if(records.begin(), records.end(),
                                             [&](const Record& r) { return same(r.view(), *view); });
        // Must be fatal, because the next comparison dereferences the iterator.
        ASSERT_NE(written_as, records.end());
        EXPECT_EQ(serialized_code(*view), serialized_code(written_as->view())) << view->path;
        with_code += view->code ? 1 : 0;
    }
    EXPECT_EQ(with_code, 2U);
}

TEST(Store, WithoutCodeFingerprintsAStoreIsWrittenAsEarlierReadersReadIt) {
    const Bytes bytes = written(sample_records());
    EXPECT_EQ(load_le<std::uint32_t>(bytes.data() + store_field::VERSION), STORE_VERSION);
    // The header fields for code lie in space that holds only zeroes when there is no code.
    EXPECT_TRUE(std::all_of(bytes.begin() + store_field::CODE_COUNT, bytes.begin() + STORE_HEADER_SIZE,
                            [](std::uint8_t b) { return b == 0; }));
    // The same records with their code fingerprints left out give the same bytes.
    std::vector<Record> stripped;
    for (const Record& record : records_with_code()) {
        RecordView view = record.view();
        // Only this copy of the view loses its code; copy_of then makes a record of what is left.
        view.code.reset();
        stripped.push_back(copy_of(view));
    }
    // Equal bytes also show that writing the same records twice gives the same store.
    EXPECT_EQ(written(stripped), bytes);
}

TEST(Store, DamagedCodeFingerprintsLeaveTheirRecordsOut) {
    const Bytes good = written(records_with_code());
    namespace f = store_field;
    // The code fingerprints' records, in the order the code fingerprints lie.
    std::vector<std::size_t> owners;
    {
        // code_at takes bytes that may be changed, so the owners are read from a copy of the
        // constant store.
        Bytes copy = good;
        for (std::size_t c = 0; c < 2; ++c) owners.push_back(load_le<std::uint64_t>(code_at(copy, c) + f::CODE_RECORD));
    }
    struct Case {
        const char* what;
        std::function<void(std::uint8_t*)> damage;
        bool forged;
        const char* reason;
    };
    // A fine filter bit set that was not, which leaves the coarse filter inside the fine one.
    const auto set_a_fine_bit = [](std::uint8_t* c) {
        // Skips the bytes with no clear bit left; the fine filter must have at least one such bit.
        std::size_t k = 0;
        while (c[k] == 0xFF) ++k;
        // c | (c + 1) sets the lowest clear bit and no other: 0x13 | 0x14 = 0x17.
        c[k] = static_cast<std::uint8_t>(c[k] | (c[k] + 1));
    };
    // Most cases are resealed, so it is the contradiction between the fields that must be found.
    // For the foreign number, flipping 0x40 turns a number from 0 to 5 into one from 64 to 69,
    // which no record has, and the owner's code is then missing.
    const Case cases[] = {
        {"a flipped filter bit", set_a_fine_bit, false, "code fingerprint checksum"},
        {"a flipped filter bit, resealed", set_a_fine_bit, true, "bit counts"},
        {"another stream length", [](std::uint8_t* c) { c[f::CODE_LENGTH + 3] ^= 1; }, true, "stream length"},
        {"another band", [](std::uint8_t* c) { c[f::CODE_BAND] = 63; }, true, "stream length"},
        {"a long profile", [](std::uint8_t* c) { c[f::CODE_PROFILE_LENGTH] = 200; }, true, "entropy profile"},
        {"another record's number", [](std::uint8_t* c) { c[f::CODE_RECORD] ^= 0x40; }, true, "missing"},
        {"a coarse bit alone",
         [](std::uint8_t* c) {
             std::fill(c, c + 8, 0);
             std::fill(c + f::COARSE_WORDS, c + f::COARSE_WORDS + 8, 0xFF);
         },
         true, "coarse filter"},
    };
    for (const Case& c : cases) {
        for (std::size_t victim = 0; victim < 2; ++victim) {
            Bytes bytes = good;
            c.damage(code_at(bytes, victim));
            // Only the code fingerprint's own checksum is renewed; none of the cases touches the
            // header or the summaries.
            if (c.forged) reseal_code(bytes, victim);
            const auto reports = damage_reported(bytes);
            ASSERT_EQ(reports.size(), 1U) << c.what;
            // Damage to the code is reported under the number of the record that owns it, and that
            // record is left out as a whole.
            EXPECT_EQ(reports[0].first, owners[victim]) << c.what;
            EXPECT_NE(reports[0].second.find(c.reason), std::string::npos) << c.what << ": " << reports[0].second;
        }
    }
    // A summary that claims a code fingerprint no record has, and unknown flags.
    for (const std::uint8_t flags : {std::uint8_t{f::FLAG_CODE}, std::uint8_t{8}}) {
        Bytes bytes = good;
        // Looks for the first record without code. Two records own code, so the search ends at
        // number 2 at the latest.
        std::size_t victim = 0;
        while (victim == owners[0] || victim == owners[1]) ++victim;
        bytes[STORE_HEADER_SIZE + victim * STORE_SUMMARY_SIZE + f::SUMMARY_FLAGS] |= flags;
        // Flags are part of the summaries, so the summary checksum and both header checksums have
        // to be renewed.
        reseal_code_header(bytes);
        const auto reports = damage_reported(bytes);
        ASSERT_EQ(reports.size(), 1U) << int(flags);
        EXPECT_EQ(reports[0].first, victim);
    }
    // A header that counts another number of code fingerprints.
    for (const std::uint64_t count : {std::uint64_t{1}, std::uint64_t{3}, ~std::uint64_t{0}}) {
        Bytes bytes = good;
        // The true count is 2, so 1 and 3 miss it on either side. The largest 64-bit value would
        // make a size computed by plain multiplication wrap around, and it has to be refused as
        // well.
        store_le<std::uint64_t>(bytes.data() + f::CODE_COUNT, count);
        reseal_code_header(bytes);
        const auto reader = StoreReader::open(bytes, {});
        ASSERT_FALSE(reader.has_value()) << count;
        EXPECT_NE(reader.error().find("does not match"), std::string::npos) << reader.error();
    }
    Bytes unsealed = good;
    // The count is changed without resealing, which shows that a header checksum covers this
    // field.
    unsealed[f::CODE_COUNT] ^= 1;
    const auto refused = StoreReader::open(unsealed, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("checksum mismatch"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace quorvelin
