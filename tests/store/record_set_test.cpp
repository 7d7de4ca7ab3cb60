// The records of a run: loading files one at a time costs time in
// proportion to their number, and every record stays where its number says.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "driver/diagnostic.hpp"
#include "driver/generate.hpp"
#include "store/record_set.hpp"
#include "support/known_answers.hpp"

namespace {

// Allocations counted in this test binary: growing the records' storage is
// the one allocation adding a file's records makes.
std::atomic<std::size_t> allocations{0};

}  // namespace

// GCC pairs the library's own new with free here and warns, though both
// operators below replace the library's.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}

// The library's nothrow new (std::stable_sort's buffer) must take its memory
// from the same place as the deletes below free it: a sanitizer's own new
// would be freed here otherwise.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace quorvelin {
namespace {

void silent(std::string_view) {}

TEST(RecordSet, FilesAddedOneByOneGrowTheRecordsGeometrically) {
    set_diagnostic_sink(&silent);
    const BandedFingerprint fingerprint = *generate_banded(testing::make_input("text:1:3000"), HashConfig{});
    set_diagnostic_sink(nullptr);
    constexpr std::size_t FILES = 2000;
    std::vector<std::vector<Record>> files(FILES);
    for (std::size_t n = 0; n < FILES; ++n) files[n].emplace_back(std::to_string(n), fingerprint);
    RecordSet set;
    const std::size_t before = allocations.load();
    for (auto& file : files) set.add(std::move(file));
    // Growing to fit each file exactly moved every record so far once per
    // file: one allocation a file, and time growing with the square.
    EXPECT_LT(allocations.load() - before, 64U);
    set.seal();
    ASSERT_EQ(set.size(), FILES);
    for (std::size_t n = 0; n < FILES; n += 199) EXPECT_EQ(set.view(n)->path, std::to_string(n));
}

}  // namespace
}  // namespace quorvelin
