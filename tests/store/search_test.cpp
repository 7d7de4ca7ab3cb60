// The one search loop answers the same from every path: through a store's
// index or by scanning its bands, a store or the same records held in
// memory, one query or a block of them (cluster), on the worker threads or
// on one, with a limit or without.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "io/file_content.hpp"
#include "store/index_format.hpp"
#include "store/index_writer.hpp"
#include "store/search.hpp"
#include "store/store_reader.hpp"
#include "store/store_writer.hpp"
#include "store/stored_file.hpp"
#include "support/known_answers.hpp"

namespace quorvelin {
namespace {

void silent(std::string_view) {}

// Families of near-copies of several sizes (words changed, a line inserted,
// the end cut), unrelated texts, random data and a plain record.
std::vector<Record> fixture_records() {
    set_diagnostic_sink(&silent);
    std::vector<Record> records;
    for (int family = 0; family < 6; ++family) {
        const auto base =
            testing::make_input("text:" + std::to_string(200 + family) + ":" + std::to_string(6000 * (family + 1)));
        std::vector<std::uint8_t> changed = base;
        for (std::size_t i = base.size() / 2; i < base.size() / 2 + 20; ++i) changed[i] = 'x';
        std::vector<std::uint8_t> inserted = base;
        const std::string line = "an inserted line\n";
        inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(base.size() / 3), line.begin(), line.end());
        const std::vector<std::uint8_t> cut(base.begin(), base.end() - 300);
        int copy = 0;
        for (const std::vector<std::uint8_t>* data :
             std::vector<const std::vector<std::uint8_t>*>{&base, &changed, &inserted, &cut}) {
            records.emplace_back("f" + std::to_string(family) + "-" + std::to_string(copy++),
                                 *generate_banded(*data, HashConfig{}));
        }
    }
    for (int n = 0; n < 10; ++n) {
        records.emplace_back("other" + std::to_string(n),
                             *generate_banded(testing::make_input("text:" + std::to_string(900 + n) + ":" +
                                                                  std::to_string(3000 + 2000 * n)),
                                              HashConfig{}));
    }
    records.emplace_back("random", *generate_banded(testing::make_input("rand:5:20000"), HashConfig{}));
    records.emplace_back("plain", *generate_fingerprint(testing::make_input("text:203:24000"), HashConfig{}));
    // Executables: unrelated content (random bytes) with related code, the
    // code of exe-far beside content bands away from the others', and two
    // copies of code under the least stream the code counts from. Any banded
    // fingerprint stands for a code fingerprint.
    const auto banded = [](const std::string& recipe) { return *generate_banded(testing::make_input(recipe), HashConfig{}); };
    const auto code = testing::make_input("text:300:30000");
    std::vector<std::uint8_t> code_edited = code;
    for (std::size_t i = 10000; i < code.size(); i += 4000) code_edited[i] ^= 0x20;
    const struct {
        const char* path;
        const char* content;
        BandedFingerprint code;
    } executables[] = {
        {"exe-a", "rand:31:20000", *generate_banded(code, HashConfig{})},
        {"exe-b", "rand:32:21000", *generate_banded(code_edited, HashConfig{})},
        {"exe-far", "rand:33:300000", *generate_banded(code, HashConfig{})},
        {"exe-short-a", "rand:34:20000", banded("text:301:3000")},
        {"exe-short-b", "rand:35:20000", banded("text:301:3000")},
        {"f0-0-exe", "text:200:6000", banded("rand:36:20000")},  // family 0's content, unrelated code
    };
    for (const auto& e : executables) records.emplace_back(e.path, banded(e.content), e.code);
    set_diagnostic_sink(nullptr);
    return records;
}

class Search : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/quorvelin_search_XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/store.qvs";
        records_ = fixture_records();
        auto writer = StoreWriter::create(folder_);
        ASSERT_TRUE(writer.has_value());
        for (const Record& record : records_) ASSERT_TRUE(writer->add(record.view()));
        std::FILE* out = std::fopen(path_.c_str(), "wb");
        ASSERT_TRUE(writer->finish(out));
        std::fclose(out);
        auto content = FileContent::open(path_);
        ASSERT_TRUE(content.has_value());
        const auto reader = StoreReader::open(content->bytes(), {});
        ASSERT_TRUE(reader.has_value());
        std::FILE* index_out = std::fopen(index_path_of(path_).c_str(), "wb");
        ASSERT_TRUE(write_index(*reader, identity_of_store(content->bytes()), index_out, IndexBuild{folder_}).has_value());
        std::fclose(index_out);

        StoredFile stored = open_stored(
            path_, std::move(content).value(),
            [](const std::string& what, const std::string& reason, bool) { ADD_FAILURE() << what << ": " << reason; },
            IndexUse::On);
        ASSERT_NE(stored.store, nullptr);
        ASSERT_NE(stored.store->index(), nullptr);
        indexed_.add(std::move(stored.store));
        indexed_.seal();
        std::vector<Record> copies;
        for (std::size_t i = 0; i < indexed_.size(); ++i) copies.push_back(copy_of(*indexed_.view(i)));
        in_memory_.add(std::move(copies));
        in_memory_.seal();
    }
    void TearDown() override {
        std::remove(index_path_of(path_).c_str());
        std::remove(path_.c_str());
        ::rmdir(folder_.c_str());
    }

    // Every pair (i, j > i) meeting rule, as cluster finds them.
    static std::vector<std::tuple<std::size_t, std::size_t, std::uint8_t>> pairs(const RecordSet& records,
                                                                                 const PairRule& rule,
                                                                                 bool through_index) {
        std::vector<std::tuple<std::size_t, std::size_t, std::uint8_t>> found;
        const SmallInputs small(false);
        find_pairs(
            records, rule, small, 2, through_index,
            [&](std::size_t i, const Matches& row) {
                for (const auto& [j, score] : row) found.emplace_back(i, j, score);
            },
            [](std::size_t) {});
        return found;
    }

    std::string folder_;
    std::string path_;
    std::vector<Record> records_;
    RecordSet indexed_;
    RecordSet in_memory_;
};

TEST_F(Search, EveryPathFindsTheSamePairs) {
    struct Rule {
        const char* name;
        PairRule rule;
    };
    const Rule rules[] = {
        {"default", pair_rule_of(std::nullopt, std::nullopt)},
        {"-t 70", pair_rule_of(70, std::nullopt)},
        {"-t 44 -s 6 (below what the index serves)", pair_rule_of(44, 6)},
        {"-t 0", pair_rule_of(0, std::nullopt)},
        {"default, content only", pair_rule_of(std::nullopt, std::nullopt, true)},
    };
    const SmallInputs small(false);
    for (const Rule& r : rules) {
        SCOPED_TRACE(r.name);
        std::size_t total = 0;
        for (std::size_t q = 0; q < indexed_.size(); ++q) {
            const RecordView query = *indexed_.view(q);
            const Matches scanned = matches_of(query, in_memory_, r.rule, small, false);
            EXPECT_EQ(matches_of(query, indexed_, r.rule, small, true), scanned);
            EXPECT_EQ(matches_of(query, indexed_, r.rule, small, false), scanned);
            // As the server asks: on the calling thread, the best few.
            const Matches few = matches_of(query, indexed_, r.rule, small, true, 3, false);
            EXPECT_EQ(few, Matches(scanned.begin(), scanned.begin() + std::min<std::ptrdiff_t>(3, scanned.size())));
            total += scanned.size();
        }
        EXPECT_GT(total, indexed_.size());  // every record finds itself, and the families each other
        const auto scanned = pairs(in_memory_, r.rule, false);
        EXPECT_EQ(pairs(indexed_, r.rule, true), scanned);
        EXPECT_EQ(pairs(indexed_, r.rule, false), scanned);
        // The pairs one query at a time gives, for j > i.
        std::vector<std::tuple<std::size_t, std::size_t, std::uint8_t>> one_by_one;
        for (std::size_t i = 0; i < in_memory_.size(); ++i) {
            Matches row = matches_of(*in_memory_.view(i), in_memory_, r.rule, small, false);
            std::sort(row.begin(), row.end());
            for (const auto& [j, score] : row) {
                if (j > i) one_by_one.emplace_back(i, j, score);
            }
        }
        EXPECT_EQ(scanned, one_by_one);
    }
}

// Under the default rule a pair with code on both sides is decided by the
// executables rule and reported with its content score; asked for the
// content alone, or given a rule, the content decides.
TEST_F(Search, PairsWithCodeAreDecidedByTheExecutablesRule) {
    const auto index_of = [&](std::string_view path) {
        for (std::size_t i = 0; i < in_memory_.size(); ++i) {
            if (in_memory_.view(i)->path == path) return i;
        }
        ADD_FAILURE() << path;
        return std::size_t{0};
    };
    const auto found_paths = [&](std::string_view query, const PairRule& rule, bool through_index) {
        const RecordSet& records = through_index ? indexed_ : in_memory_;
        const RecordView view = *records.view(index_of(query));
        std::vector<std::string> paths;
        for (const auto& [record, score] : matches_of(view, records, rule, SmallInputs(false), through_index)) {
            const RecordView found = *records.view(record);
            EXPECT_EQ(score, record_score(view, found)) << found.path;
            paths.emplace_back(found.path);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    using Paths = std::vector<std::string>;
    const PairRule rule = pair_rule_of(std::nullopt, std::nullopt);
    const PairRule content_only = pair_rule_of(std::nullopt, std::nullopt, true);
    for (const bool through_index : {false, true}) {
        SCOPED_TRACE(through_index ? "through the index" : "scanned");
        EXPECT_EQ(found_paths("exe-a", rule, through_index), (Paths{"exe-a", "exe-b", "exe-far"}));
        EXPECT_EQ(found_paths("exe-far", rule, through_index), (Paths{"exe-a", "exe-b", "exe-far"}));
        EXPECT_EQ(found_paths("exe-a", content_only, through_index), (Paths{"exe-a"}));
        EXPECT_EQ(found_paths("exe-a", pair_rule_of(60, std::nullopt), through_index), (Paths{"exe-a"}));
        // Identical code under the least stream does not count; the content itself does.
        EXPECT_EQ(found_paths("exe-short-a", rule, through_index), (Paths{"exe-short-a"}));
        // Near-copies by content match whatever their code, under either rule.
        const Paths family = found_paths("f0-0-exe", content_only, through_index);
        EXPECT_GT(family.size(), 2U);
        EXPECT_EQ(found_paths("f0-0-exe", rule, through_index), family);
    }
}

}  // namespace
}  // namespace quorvelin
