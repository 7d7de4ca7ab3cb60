// The tool's file reading: small files read into reused memory and longer
// ones mapped give exactly their bytes; a mapped file that shrinks while it
// is read is noticed instead of ending the process; a stream longer than
// memory holds passes through a temporary file intact.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "io/file_content.hpp"

namespace quorvelin {
namespace {

TEST(FileContent, ShrinkingFileIsNoticedNotFatal) {
    char path[] = "/tmp/quorvelin_shrink_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Longer than the files read into memory: the mapped path.
    const std::vector<char> bytes(READ_INTO_MEMORY_LIMIT + (1 << 20), 'x');
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

    const auto content = FileContent::open(path);
    ASSERT_TRUE(content) << content.error();
    EXPECT_FALSE(content->shrank());
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    unsigned long sum = 0;
    for (std::uint8_t byte : content->bytes()) sum += byte;  // reads past the new end
    EXPECT_TRUE(content->shrank());
    EXPECT_EQ(sum, 4096UL * 'x');
    close(fd);
    unlink(path);

    const auto pipe_like = FileContent::open("/dev/null");
    ASSERT_TRUE(pipe_like) << pipe_like.error();
    EXPECT_TRUE(pipe_like->bytes().empty());
    EXPECT_FALSE(pipe_like->shrank());
}

// Sizes on both sides of the read/map boundary, largest first so that each
// read reuses memory that held a longer file; two contents alive at once
// keep their own bytes.
TEST(FileContent, RegularFilesGiveExactlyTheirBytes) {
    char folder[] = "/tmp/quorvelin_read_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::size_t sizes[] = {READ_INTO_MEMORY_LIMIT + 4097,
                                 READ_INTO_MEMORY_LIMIT + 1,
                                 READ_INTO_MEMORY_LIMIT,
                                 READ_INTO_MEMORY_LIMIT - 1,
                                 4096,
                                 65,
                                 1};
    std::vector<std::string> paths;
    for (const std::size_t size : sizes) {
        paths.push_back(std::string(folder) + "/" + std::to_string(size));
        std::FILE* file = std::fopen(paths.back().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        for (std::size_t i = 0; i < size; ++i) std::fputc(static_cast<std::uint8_t>(size + 7 * i), file);
        std::fclose(file);
    }
    auto check = [&](const FileContent& content, std::size_t size) {
        const auto bytes = content.bytes();
        ASSERT_EQ(bytes.size(), size);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < size; ++i) wrong += bytes[i] != static_cast<std::uint8_t>(size + 7 * i);
        EXPECT_EQ(wrong, 0U) << size;
        EXPECT_FALSE(content.shrank());
    };
    for (std::size_t k = 0; k < paths.size(); ++k) {
        const auto content = FileContent::open(paths[k]);
        ASSERT_TRUE(content) << content.error();
        check(*content, sizes[k]);
    }
    const auto first = FileContent::open(paths[2]);
    const auto second = FileContent::open(paths[4]);
    ASSERT_TRUE(first && second);
    check(*first, sizes[2]);
    check(*second, sizes[4]);
    for (const auto& path : paths) unlink(path.c_str());
    EXPECT_EQ(rmdir(folder), 0);
}

std::uint8_t pattern_byte(std::size_t i) {
    return static_cast<std::uint8_t>((i * 2654435761U) >> 13);
}

// The content of a pipe fed with size pattern bytes from another thread.
Expected<FileContent, std::string> read_from_pipe(std::size_t size) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return Unexpected{std::string("no pipe")};
    std::thread writer([&] {
        std::vector<std::uint8_t> block(1 << 16);
        for (std::size_t done = 0; done < size;) {
            const std::size_t step = std::min(block.size(), size - done);
            for (std::size_t i = 0; i < step; ++i) block[i] = pattern_byte(done + i);
            const ssize_t put = write(ends[1], block.data(), step);
            if (put <= 0) break;
            done += static_cast<std::size_t>(put);
        }
        close(ends[1]);
    });
    auto content = FileContent::open("/dev/fd/" + std::to_string(ends[0]));
    close(ends[0]);
    writer.join();
    return content;
}

TEST(FileContent, StreamsOfAnyLengthArriveWhole) {
    char folder[] = "/tmp/quorvelin_spill_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    setenv("TMPDIR", folder, 1);
    for (const std::size_t size : {std::size_t{0}, std::size_t{5}, STREAM_MEMORY_LIMIT, STREAM_MEMORY_LIMIT + 1,
                                   STREAM_MEMORY_LIMIT + (3 << 20) + 4097}) {
        const auto content = read_from_pipe(size);
        ASSERT_TRUE(content) << content.error();
        const auto bytes = content->bytes();
        ASSERT_EQ(bytes.size(), size);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < size; ++i) wrong += bytes[i] != pattern_byte(i);
        EXPECT_EQ(wrong, 0U) << size;
    }
    // The temporary file has no name: nothing is left behind.
    EXPECT_EQ(rmdir(folder), 0);

    setenv("TMPDIR", "/nonexistent/quorvelin", 1);
    EXPECT_TRUE(read_from_pipe(STREAM_MEMORY_LIMIT));
    const auto too_long = read_from_pipe(STREAM_MEMORY_LIMIT + 1);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(),
              "cannot make a temporary file in /nonexistent/quorvelin to hold it: No such file or directory");
    unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quorvelin
