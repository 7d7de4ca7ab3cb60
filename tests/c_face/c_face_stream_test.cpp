// Streams and files through the C face: the bytes hf_hash and hf_hash_banded
// give, and every refusal with its code (and errno for files).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "quorvelin.h"
#include "support/known_answers.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes ownership of the result: the bytes are copied before the free, so the caller must neither
// read nor free it afterwards. A result with null data and length 0 becomes an empty vector, so
// tests that care about refusals look at error_code first.
Bytes taken(hf_result result) {
    Bytes bytes(result.data, result.data + result.len);
    hf_result_free(result);
    return bytes;
}

// Gives each test a config with diagnostics off and a scratch folder. The process id keeps test
// processes running side by side apart; tests within one process reuse the same name, which works
// because TearDown removes the folder.
class CFaceStream : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = hf_config_new();
        hf_config_set_diagnostics(config_, false);
        folder_ = testing::TempDir() + "quorvelin_stream_" + std::to_string(::getpid());
        ::mkdir(folder_.c_str(), 0700);
    }
    void TearDown() override {
        hf_config_free(config_);
        // The single quotes keep a temporary path with spaces in it as one shell argument.
        std::system(("rm -rf '" + folder_ + "'").c_str());
    }
    // Mode "wb" truncates, so a name can be written again, as the recipe loop does with "input".
    std::string write(const std::string& name, const Bytes& data) const {
        const std::string path = folder_ + "/" + name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        // An empty vector's data() may be null, which fwrite may not be given.
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), file);
        std::fclose(file);
        return path;
    }

    HashConfig* config_ = nullptr;
    std::string folder_;
};

TEST_F(CFaceStream, StreamsAndFilesGiveTheOneCallBytes) {
    for (const char* recipe : {"hex:61", "text:1:70000", "text:2:1300000"}) {
        const Bytes data = quorvelin::testing::make_input(recipe);
        const std::string path = write("input", data);
        for (const bool banded : {false, true}) {
            SCOPED_TRACE(std::string(recipe) + (banded ? " banded" : ""));
            const Bytes expected = taken(banded ? hf_hash_banded(data.data(), data.size(), config_)
                                                : hf_hash(data.data(), data.size(), config_));
            hf_stream* stream = hf_stream_new(data.size(), config_, banded);
            ASSERT_NE(stream, nullptr);
            // Pieces of 100001 bytes line up with no power-of-two block. For 1300000 bytes the
            // loop makes 13 updates, the last one cut to 99988 bytes.
            for (std::size_t at = 0; at < data.size(); at += 100001) {
                ASSERT_EQ(hf_stream_update(stream, data.data() + at, std::min<std::size_t>(100001, data.size() - at)),
                          HF_OK);
            }
            // Null with length 0 is a valid empty update, even once the declared total has
            // arrived; null with a nonzero length is refused in the next test.
            EXPECT_EQ(hf_stream_update(stream, nullptr, 0), HF_OK);
            EXPECT_EQ(taken(hf_stream_finish(stream)), expected);
            // Finishing does not release the stream, so it is still freed separately from the
            // result.
            hf_stream_free(stream);
            EXPECT_EQ(taken(hf_hash_file(path.c_str(), config_, banded)), expected);
        }
    }
}

TEST_F(CFaceStream, WrongTotalsAndBadArgumentsAreCodes) {
    const Bytes data(5000, 0x41);
    // A declared total of 0 is refused at creation, so there is no stream to free.
    EXPECT_EQ(hf_stream_new(0, nullptr, false), nullptr);
    // Declares 5001 bytes and feeds 5000. Each update is valid by itself, so the shortfall can
    // only show at the finish.
    hf_stream* fewer = hf_stream_new(data.size() + 1, config_, false);
    ASSERT_EQ(hf_stream_update(fewer, data.data(), data.size()), HF_OK);
    const hf_result short_result = hf_stream_finish(fewer);
    EXPECT_EQ(short_result.error_code, HF_ERROR_STREAM_LENGTH);
    EXPECT_EQ(short_result.data, nullptr);
    hf_stream_free(fewer);
    // Declares 4999 bytes and feeds 5000, so the update already fails, and the finish must report
    // the same error instead of a fingerprint.
    hf_stream* more = hf_stream_new(data.size() - 1, config_, true);
    EXPECT_EQ(hf_stream_update(more, data.data(), data.size()), HF_ERROR_STREAM_LENGTH);
    EXPECT_EQ(hf_stream_finish(more).error_code, HF_ERROR_STREAM_LENGTH);
    // The stream has already failed and been finished, yet the bad pointer is what gets reported:
    // the argument check comes before the length check.
    EXPECT_EQ(hf_stream_update(more, nullptr, 3), HF_ERROR_INVALID_ARGUMENT);
    hf_stream_free(more);
    EXPECT_EQ(hf_stream_update(nullptr, data.data(), 1), HF_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(hf_stream_finish(nullptr).error_code, HF_ERROR_INVALID_ARGUMENT);
    // Nothing to compare here: the test passes if freeing null returns.
    hf_stream_free(nullptr);
}

TEST_F(CFaceStream, FilesThatHaveNoFingerprintSayWhy) {
    const std::string empty = write("empty", {});
    // Opening a fifo for reading normally blocks until a writer appears, and none ever does here,
    // so a blocking open would hang the test instead of failing it.
    const std::string fifo = folder_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::uint8_t code;
        // The errno expected after the call; 0 means errno is not checked.
        int error;
    };
    // The empty file can be opened and read, so its refusal comes from fingerprinting and carries
    // no errno, unlike the three paths that fail as files.
    const Case cases[] = {
        {folder_ + "/missing", HF_ERROR_FILE, ENOENT},
        {folder_, HF_ERROR_FILE, EISDIR},
        {fifo, HF_ERROR_FILE, EINVAL},
        {empty, HF_ERROR_GENERATION, 0},
    };
    for (const auto& c : cases) {
        // Successful calls need not reset errno, so a value left by an earlier case could
        // otherwise pass for this one's.
        errno = 0;
        const hf_result result = hf_hash_file(c.path.c_str(), config_, true);
        // Saved at once, because the checks and their messages may make library calls that change
        // errno.
        const int error = errno;
        EXPECT_EQ(result.error_code, c.code) << c.path;
        EXPECT_EQ(result.data, nullptr) << c.path;
        if (c.error != 0) {
            EXPECT_EQ(error, c.error) << c.path;
        }
    }
    EXPECT_EQ(hf_hash_file(nullptr, config_, false).error_code, HF_ERROR_INVALID_ARGUMENT);
}

TEST_F(CFaceStream, FilesWhoseSizeIsAGuessAreReadToTheirEnd) {
    // /proc reports 0 bytes, /sys a page for a line of text; both files
    // stay the same while the test runs.
    for (const char* path : {"/proc/version", "/proc/self/auxv", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        std::FILE* file = std::fopen(path, "rb");
        if (file == nullptr) continue;  // not in every container
        Bytes content;
        // Reads byte by byte up to EOF and never asks for the size, so the reference bytes do not
        // depend on what the file system reports.
        for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) content.push_back(static_cast<std::uint8_t>(c));
        std::fclose(file);
        for (const bool banded : {false, true}) {
            errno = 0;
            const hf_result result = hf_hash_file(path, config_, banded);
            EXPECT_EQ(result.error_code, HF_OK) << path << ": errno " << errno;
            const Bytes expected = taken(banded ? hf_hash_banded(content.data(), content.size(), config_)
                                                : hf_hash(content.data(), content.size(), config_));
            EXPECT_EQ(taken(result), expected) << path;
        }
    }
}

}  // namespace

namespace {

// Feeds data to an unsized stream in pieces of the given lengths, cycling.
Bytes unsized_fingerprint(const Bytes& data, const HashConfig* config, bool banded, const std::vector<std::size_t>& cuts,
                          const char* folder, std::uint64_t memory_limit) {
    hf_stream* stream = hf_stream_new_unsized(config, banded, folder, memory_limit);
    // EXPECT is used because the ASSERT macros return without a value and so only compile in void
    // functions.
    EXPECT_NE(stream, nullptr);
    // k counts pieces and picks the next length in turn; cuts must not be empty and needs a
    // nonzero length, or the loop would not end. With 1048577 bytes and cuts {300000, 1}, three
    // rounds cover 900003 bytes and the seventh piece is cut from 300000 to 148574.
    for (std::size_t at = 0, k = 0; at < data.size(); ++k) {
        const std::size_t piece = std::min(cuts[k % cuts.size()], data.size() - at);
        EXPECT_EQ(hf_stream_update(stream, data.data() + at, piece), HF_OK);
        at += piece;
    }
    const hf_result result = hf_stream_finish(stream);
    EXPECT_EQ(result.error_code, HF_OK);
    // The stream goes before the result is read, so this also requires the result's bytes to
    // outlive the stream.
    hf_stream_free(stream);
    return taken(result);
}

}  // namespace

TEST_F(CFaceStream, StreamsOfUnknownLengthGiveTheOneCallBytes) {
    // Every size class (the small-block profile, the parallel path from
    // 1 MiB), every cutting, kept in memory and spilled to a file.
    const struct {
        // The lengths 1048575, 1048576 and 1048577 straddle 1 MiB, where choosing the wrong path
        // by one byte would show.
        const char* recipe;
        std::vector<std::size_t> cuts;
    } cases[] = {
        {"hex:61", {1}},
        {"text:3:63", {7, 1}},
        {"text:3:64", {64}},
        {"text:4:1048575", {1, 4096, 65537}},
        {"text:4:1048576", {1 << 20}},
        {"rand:5:1048577", {300000, 1}},
        {"text:6:3000000", {999, 262144}},
    };
    for (const auto& c : cases) {
        const Bytes data = quorvelin::testing::make_input(c.recipe);
        for (const bool banded : {false, true}) {
            const Bytes expected = taken(banded ? hf_hash_banded(data.data(), data.size(), config_)
                                                : hf_hash(data.data(), data.size(), config_));
            // With a bound of 100, the inputs of 1, 63 and 64 bytes still fit; the four larger
            // ones go past it.
            for (const std::uint64_t memory_limit : {std::uint64_t{0}, std::uint64_t{100}}) {
                SCOPED_TRACE(std::string(c.recipe) + (banded ? " banded" : " plain") + ", memory bound " +
                             std::to_string(memory_limit));
                EXPECT_EQ(unsized_fingerprint(data, config_, banded, c.cuts, folder_.c_str(), memory_limit), expected);
            }
        }
    }
}

TEST_F(CFaceStream, StreamsOfUnknownLengthRefuseClearly) {
    // Nothing fed: an empty input has no fingerprint.
    hf_stream* empty = hf_stream_new_unsized(config_, true, nullptr, 0);
    EXPECT_EQ(hf_stream_finish(empty).error_code, HF_ERROR_GENERATION);
    const std::uint8_t byte = 1;
    EXPECT_EQ(hf_stream_update(empty, &byte, 1), HF_ERROR_STREAM_LENGTH);  // after the end
    hf_stream_free(empty);

    // A spill folder that cannot be written: the reason in errno, no
    // fingerprint, and nothing left in the folder.
    const Bytes data = quorvelin::testing::make_input("text:7:5000");
    // One folder does not exist and the other exists but takes no new files, so both ways of
    // failing are covered.
    for (const std::string& folder : {folder_ + "/missing", std::string("/proc")}) {
        SCOPED_TRACE(folder);
        hf_stream* stream = hf_stream_new_unsized(config_, false, folder.c_str(), 1000);
        EXPECT_EQ(hf_stream_update(stream, data.data(), 900), HF_OK);  // within the bound: in memory
        errno = 0;
        // 900 + 200 = 1100 bytes crosses the bound of 1000, so this is the update that first needs
        // the file.
        EXPECT_EQ(hf_stream_update(stream, data.data() + 900, 200), HF_ERROR_STREAM_SPILL);
        // Only a nonzero errno is required, since the two folders may fail for different reasons.
        EXPECT_NE(errno, 0);
        // The failed spill sticks: the finish must not give a fingerprint of the 900 bytes that
        // were kept.
        EXPECT_EQ(hf_stream_finish(stream).error_code, HF_ERROR_STREAM_LENGTH);
        hf_stream_free(stream);
    }
    // The stream's file is unnamed: nothing is left in the folder, spilled or not.
    const Bytes more = quorvelin::testing::make_input("text:8:20000");
    // With a bound of 10, the first piece of 1000 bytes already spills. The fingerprint is dropped
    // because only the traces left in the folder matter here.
    unsized_fingerprint(more, config_, true, {1000}, folder_.c_str(), 10);
    std::string listing;
    // Option -A also lists names that start with a dot, so a hidden temporary file would be
    // noticed.
    std::FILE* ls = ::popen(("ls -A '" + folder_ + "'").c_str(), "r");
    char line[256];
    while (std::fgets(line, sizeof line, ls) != nullptr) listing += line;
    ::pclose(ls);
    EXPECT_EQ(listing, "");
    EXPECT_STREQ(hf_error_text(HF_ERROR_STREAM_SPILL),
                 "a stream of unknown length could not keep its bytes (errno says why)");
}
