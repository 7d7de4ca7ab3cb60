// The tool's file reading: a mapped file that shrinks while it is read is
// noticed instead of ending the process.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "file_content.hpp"

namespace quorvelin::cli {
namespace {

TEST(FileContent, ShrinkingFileIsNoticedNotFatal) {
    char path[] = "/tmp/quorvelin_shrink_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::vector<char> bytes(1 << 20, 'x');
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

}  // namespace
}  // namespace quorvelin::cli
