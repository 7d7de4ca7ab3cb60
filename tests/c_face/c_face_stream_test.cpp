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

Bytes taken(hf_result result) {
    Bytes bytes(result.data, result.data + result.len);
    hf_result_free(result);
    return bytes;
}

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
        std::system(("rm -rf '" + folder_ + "'").c_str());
    }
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
            for (std::size_t at = 0; at < data.size(); at += 100001) {
                ASSERT_EQ(hf_stream_update(stream, data.data() + at, std::min<std::size_t>(100001, data.size() - at)),
                          HF_OK);
            }
            EXPECT_EQ(hf_stream_update(stream, nullptr, 0), HF_OK);
            EXPECT_EQ(taken(hf_stream_finish(stream)), expected);
            hf_stream_free(stream);
            EXPECT_EQ(taken(hf_hash_file(path.c_str(), config_, banded)), expected);
        }
    }
}

TEST_F(CFaceStream, WrongTotalsAndBadArgumentsAreCodes) {
    const Bytes data(5000, 0x41);
    EXPECT_EQ(hf_stream_new(0, nullptr, false), nullptr);
    hf_stream* fewer = hf_stream_new(data.size() + 1, config_, false);
    ASSERT_EQ(hf_stream_update(fewer, data.data(), data.size()), HF_OK);
    const hf_result short_result = hf_stream_finish(fewer);
    EXPECT_EQ(short_result.error_code, HF_ERROR_STREAM_LENGTH);
    EXPECT_EQ(short_result.data, nullptr);
    hf_stream_free(fewer);
    hf_stream* more = hf_stream_new(data.size() - 1, config_, true);
    EXPECT_EQ(hf_stream_update(more, data.data(), data.size()), HF_ERROR_STREAM_LENGTH);
    EXPECT_EQ(hf_stream_finish(more).error_code, HF_ERROR_STREAM_LENGTH);
    EXPECT_EQ(hf_stream_update(more, nullptr, 3), HF_ERROR_INVALID_ARGUMENT);
    hf_stream_free(more);
    EXPECT_EQ(hf_stream_update(nullptr, data.data(), 1), HF_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(hf_stream_finish(nullptr).error_code, HF_ERROR_INVALID_ARGUMENT);
    hf_stream_free(nullptr);
}

TEST_F(CFaceStream, FilesThatHaveNoFingerprintSayWhy) {
    const std::string empty = write("empty", {});
    const std::string fifo = folder_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::uint8_t code;
        int error;
    };
    const Case cases[] = {
        {folder_ + "/missing", HF_ERROR_FILE, ENOENT},
        {folder_, HF_ERROR_FILE, EISDIR},
        {fifo, HF_ERROR_FILE, EINVAL},
        {empty, HF_ERROR_GENERATION, 0},
    };
    for (const auto& c : cases) {
        errno = 0;
        const hf_result result = hf_hash_file(c.path.c_str(), config_, true);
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
