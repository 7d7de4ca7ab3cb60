// Grows a binary store of real fingerprints into a larger one for the
// search benchmarks: record k is record k mod N of the input with about a
// tenth of its filter bits moved elsewhere (the coarse filter kept inside the
// fine one), so that copies are near but not equal and every record is one
// the tool accepts. With "unrelated", the copies' filter bits are all drawn
// again at random (as many as the original had), so that they are chance
// neighbours of nothing: background records for measuring an index around
// the real records, which come first.
//
//   make_store IN.qvs COUNT OUT.qvs [unrelated]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "io/file_content.hpp"
#include "store/store_reader.hpp"
#include "store/store_writer.hpp"
#include "io/system_io.hpp"

using namespace quorvelin;

int main(int argc, char** argv) {
    const bool unrelated = argc == 5 && std::string(argv[4]) == "unrelated";
    if (argc != 4 && !unrelated) {
        std::fputs("usage: make_store IN.qvs COUNT OUT.qvs [unrelated]\n", stderr);
        return 2;
    }
    const auto content = FileContent::open(argv[1]);
    if (!content) {
        std::fprintf(stderr, "make_store: %s: %s\n", argv[1], content.error().c_str());
        return 1;
    }
    auto reader = StoreReader::open(content->bytes(), {});
    if (!reader || reader->size() == 0) {
        std::fprintf(stderr, "make_store: %s: not a store with records\n", argv[1]);
        return 1;
    }
    const std::size_t count = std::strtoull(argv[2], nullptr, 10);
    auto writer = StoreWriter::create(temporary_folder());
    if (!writer) {
        std::fprintf(stderr, "make_store: %s\n", writer.error().c_str());
        return 1;
    }
    std::mt19937_64 random(7);
    BloomFilter::Words fine;
    BloomFilter::Words coarse;
    for (std::size_t k = 0; k < count; ++k) {
        const auto original = reader->record(k % reader->size());
        if (!original) continue;
        RecordView record = *original;
        std::copy(record.fine.bloom.begin(), record.fine.bloom.end(), fine.begin());
        std::copy(record.coarse.bloom.begin(), record.coarse.bloom.end(), coarse.begin());
        if (k >= reader->size() && unrelated) {
            fine.fill(0);
            for (std::uint32_t set = 0; set < record.fine_bits;) {
                const std::size_t bit = random() % BLOOM_BITS;
                if ((fine[bit / 64] >> (bit % 64) & 1) == 0) ++set;
                fine[bit / 64] |= std::uint64_t{1} << (bit % 64);
            }
            const std::uint64_t keep = record.fine_bits == 0 ? 0 : (std::uint64_t{record.coarse_bits} << 32) / record.fine_bits;
            for (std::size_t w = 0; w < BLOOM_WORDS; ++w) {
                std::uint64_t mask = 0;
                for (unsigned b = 0; b < 64; ++b) mask |= std::uint64_t{(random() & 0xFFFFFFFFU) < keep} << b;
                coarse[w] = fine[w] & mask;
            }
        } else if (k >= reader->size()) {
            for (std::uint32_t moved = 0; moved < record.fine_bits / 10; ++moved) {
                const std::size_t from = random() % BLOOM_BITS;
                const std::size_t to = random() % BLOOM_BITS;
                fine[from / 64] &= ~(std::uint64_t{1} << (from % 64));
                fine[to / 64] |= std::uint64_t{1} << (to % 64);
            }
            for (std::size_t w = 0; w < BLOOM_WORDS; ++w) coarse[w] &= fine[w];
        }
        const std::string path = "copy-" + std::to_string(k / reader->size()) + "/" + std::string(record.path);
        record.path = path;
        record.fine = FingerprintView(fine, record.fine.entropy);
        record.coarse = FingerprintView(coarse, record.coarse.entropy);
        record.fine_bits = bit_count(fine);
        record.coarse_bits = record.banded() ? bit_count(coarse) : 0;
        if (!writer->add(record)) {
            std::fputs("make_store: the temporary file cannot grow\n", stderr);
            return 1;
        }
    }
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr || !writer->finish(out) || std::fclose(out) != 0) {
        std::fprintf(stderr, "make_store: %s: write failed\n", argv[3]);
        return 1;
    }
    return 0;
}
