// The normalised instruction stream: what it keeps and what it writes as its
// kind, on hand-assembled x86-64; the code fingerprint held to the banded
// fingerprint of that stream through the C face; and two builds of one
// program at other addresses, which the code fingerprint finds closer than
// their bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "code/code_stream.hpp"
#include "executable_images.hpp"
#include "quorvelin.h"

namespace {

using namespace quorvelin;
using namespace quorvelin::testing;

// x86-64 code as a non-PIE executable at 0x400000 holds it.
Bytes stream_of(const Bytes& code, CodeIsa isa = CodeIsa::X86_64) {
    ExecutableCode executable;
    executable.isa = isa;
    // The range gives file offset, size and load address, so the first byte of code runs at
    // 0x401000, inside the image bounds set below. Those bounds decide which constants count as
    // addresses: a value between 0x400000 and 0x500000 is one, 0x12345678 is not.
    executable.ranges = {{0, code.size(), 0x401000}};
    executable.image_low = 0x400000;
    executable.image_high = 0x500000;
    return code_stream(code, executable);
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(CodeStream, WritesWhatMovesAsItsKindAndKeepsWhatIdentifiesTheCode) {
    const Bytes ret = {0xc3};
    struct Case {
        const char* name;
        Bytes a;
        Bytes b;
        bool same;
    };
    // Constants are little-endian: 00 10 40 00 is 0x401000 and 00 30 41 00 is 0x413000, both in
    // the image, so the two moves give one stream, while 0x12345678 and 0x12345679 lie outside it
    // and stay apart. The byte 0x06 encodes no instruction in 64-bit mode; a run of one and a run
    // of four come out alike, but they do not vanish as padding does, which the last case checks.
    const Case cases[] = {
        {"call targets", {0xe8, 0x10, 0, 0, 0}, {0xe8, 0x40, 0x12, 0, 0}, true},
        {"short jump targets", {0xeb, 0x05}, {0xeb, 0x7f}, true},
        {"conditional jump targets", {0x0f, 0x84, 1, 2, 0, 0}, {0x0f, 0x84, 9, 9, 9, 0}, true},
        {"RIP-relative addresses", {0x48, 0x8d, 0x05, 1, 0, 0, 0}, {0x48, 0x8d, 0x05, 0, 0x20, 0, 0}, true},
        {"absolute addresses in the image", {0xbf, 0x00, 0x10, 0x40, 0}, {0xbf, 0x00, 0x30, 0x41, 0}, true},
        {"absolute displacements in the image", {0x8b, 0x04, 0x25, 0x00, 0x10, 0x40, 0},
         {0x8b, 0x04, 0x25, 0x80, 0x20, 0x40, 0}, true},
        {"alignment padding", joined({ret, {0x0f, 0x1f, 0x44, 0, 0, 0xcc, 0xcc}, ret}), joined({ret, ret}), true},
        {"runs of undecodable bytes", joined({ret, {0x06}, ret}), joined({ret, {0x06, 0x06, 0x06, 0x06}, ret}), true},
        {"small constants", {0xb8, 5, 0, 0, 0}, {0xb8, 6, 0, 0, 0}, false},
        {"constants outside the image", {0xbf, 0x78, 0x56, 0x34, 0x12}, {0xbf, 0x79, 0x56, 0x34, 0x12}, false},
        {"field offsets", {0x8b, 0x43, 0x08}, {0x8b, 0x43, 0x10}, false},
        {"register names", {0x89, 0xd8}, {0x89, 0xc8}, true},
        {"register classes", {0x8c, 0xd8}, {0x89, 0xd8}, false},
        {"mnemonics", {0x01, 0xd8}, {0x29, 0xd8}, false},
        {"operand width", {0x89, 0xd8}, {0x48, 0x89, 0xd8}, false},
        {"lock prefix", {0xf0, 0x01, 0x03}, {0x01, 0x03}, false},
        {"undecodable bytes against none", joined({ret, {0x06}, ret}), joined({ret, ret}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes a = stream_of(c.a);
        // Two empty streams would compare equal, so without this a stream that dropped everything
        // would pass the cases that expect sameness.
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a == stream_of(c.b), c.same);
    }
}

TEST(CodeStream, BytesSurviveTheFeatureScansFolding) {
    // Any decodable or undecodable bytes: every token byte lies where the
    // feature scan's normalisation leaves bytes as they are.
    Bytes noise(4096);
    std::uint32_t state = 1;
    // A linear congruential step that wraps at 32 bits; the seed is fixed, so a failure repeats.
    // The top byte is taken because the low bits of such a generator have short periods. From
    // state 1 the next state is 1015568748, whose top byte is 60.
    for (auto& byte : noise) byte = static_cast<std::uint8_t>((state = state * 1664525U + 1013904223U) >> 24);
    for (const CodeIsa isa : {CodeIsa::X86_64, CodeIsa::X86_32}) {
        const Bytes stream = stream_of(noise, isa);
        ASSERT_FALSE(stream.empty());
        EXPECT_LE(stream.size(), CodeStreamSettings{}.token_bytes * noise.size());
        for (const std::uint8_t byte : stream) ASSERT_GE(byte, 0x80);
    }
}

// Copies the bytes out and then frees the result, in that order because the data belongs to the
// library. The caller's hf_result must not be used or freed again afterwards.
Bytes taken(hf_result result) {
    EXPECT_EQ(result.error_code, HF_OK) << hf_error_text(result.error_code);
    Bytes bytes(result.data, result.data + result.len);
    hf_result_free(result);
    return bytes;
}

// One program, built twice with the C compiler: the second at another
// address and with wider function alignment, so every call, jump, address
// and padding run differs.
class TwoBuilds : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the unique name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char folder_template[] = "/tmp/quorvelin_code_test_XXXXXX";
        ASSERT_NE(mkdtemp(folder_template), nullptr);
        folder_ = folder_template;
        {
            // The enclosing braces close the stream, which flushes program.c to disk before the
            // compiler reads it.
            std::ofstream source(folder_ + "/program.c");
            source << "#include <stdio.h>\nint table[64];\nconst char* names[] = {\"a\", \"b\", \"c\"};\n";
            for (int k = 0; k < 120; ++k) {
                // f0 calls itself and a later fk calls f(k - 1), so f5 calls f4 when x > 5;
                // noinline keeps them as separate functions. The table and the names bring
                // addresses of data into the code.
                source << "__attribute__((noinline)) int f" << k << "(int x, int y) {\n"
                       << "  if (x > " << k << ") return f" << (k == 0 ? 0 : k - 1) << "(x - 1, y) + table[x & 63];\n"
                       << "  switch (y & 3) { case 0: return x * " << (k + 3) << "; case 1: return x ^ y;\n"
                       << "    case 2: printf(\"%s %d\\n\", names[y % 3], x); return y; default: return x - y; }\n}\n";
            }
            source << "int main(int argc, char** argv) { (void)argv; int s = 0;\n";
            for (int k = 0; k < 120; ++k) source << "  s += f" << k << "(argc, s);\n";
            source << "  return s; }\n";
        }
        const std::string compile = std::string(QUORVELIN_TEST_C_COMPILER) + " -O2 -fno-pie -no-pie " + folder_ +
                                    "/program.c -o " + folder_;
        ASSERT_EQ(std::system((compile + "/first").c_str()), 0);
        ASSERT_EQ(std::system((compile + "/second -falign-functions=64 -Wl,-Ttext-segment=0x800000").c_str()), 0);
        first_ = read_file(folder_ + "/first");
        second_ = read_file(folder_ + "/second");
    }
    static void TearDownTestSuite() {
        std::remove((folder_ + "/program.c").c_str());
        std::remove((folder_ + "/first").c_str());
        std::remove((folder_ + "/second").c_str());
        rmdir(folder_.c_str());
    }
    static Bytes read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // The caller owns the config and must pass it to hf_config_free. The leading :: names the C
    // type, as namespace quorvelin has a HashConfig of its own.
    static ::HashConfig* quiet() {
        ::HashConfig* config = hf_config_new();
        hf_config_set_diagnostics(config, false);
        return config;
    }

    static inline std::string folder_;
    static inline Bytes first_;
    static inline Bytes second_;
};

TEST_F(TwoBuilds, CodeFingerprintIsTheBandedFingerprintOfTheStream) {
    ::HashConfig* config = quiet();
    for (const Bytes* file : {&first_, &second_}) {
        const auto code = executable_code(*file);
        ASSERT_TRUE(code) << code.error().text();
        // Repeats by hand the steps that hf_hash_code must amount to: find the code ranges, then
        // turn them into the stream, whose banded fingerprint has to match byte for byte.
        const Bytes stream = code_stream(*file, *code);
        EXPECT_EQ(taken(hf_hash_code(file->data(), file->size(), config)),
                  taken(hf_hash_banded(stream.data(), stream.size(), config)));
    }
    hf_config_free(config);
}

TEST_F(TwoBuilds, AreCloserByCodeThanByContent) {
    ::HashConfig* config = quiet();
    const Bytes code_a = taken(hf_hash_code(first_.data(), first_.size(), config));
    const Bytes code_b = taken(hf_hash_code(second_.data(), second_.size(), config));
    const Bytes content_a = taken(hf_hash_banded(first_.data(), first_.size(), config));
    const Bytes content_b = taken(hf_hash_banded(second_.data(), second_.size(), config));
    const int by_code = hf_compare_banded(code_a.data(), code_a.size(), code_b.data(), code_b.size());
    const int by_content = hf_compare_banded(content_a.data(), content_a.size(), content_b.data(), content_b.size());
    EXPECT_GE(by_code, 90);
    // The gap must exceed 20 points: with 95 by code, content may score 74 at most.
    EXPECT_GT(by_code, by_content + 20);
    hf_config_free(config);
}

TEST(CodeFace, SaysWhenThereIsNoCode) {
    const Bytes text = {'n', 'o', 't', ' ', 'c', 'o', 'd', 'e'};
    const Bytes arm = [] {
        Bytes file = elf_image(ElfClass::Bits64, {0xc3});
        // Offset 18 is the ELF machine field, and 183 there means AArch64, so the file is well
        // formed but not x86.
        put(file, 18, 183, 2);
        return file;
    }();
    for (const Bytes* input : {&text, &arm}) {
        // The parser tells plain text from a foreign machine, but the C face reports both as
        // HF_ERROR_NO_CODE. With no data in the result there is nothing to free.
        const hf_result result = hf_hash_code(input->data(), input->size(), nullptr);
        EXPECT_EQ(result.error_code, HF_ERROR_NO_CODE);
        EXPECT_EQ(result.data, nullptr);
    }
    EXPECT_EQ(hf_hash_code(nullptr, 10, nullptr).error_code, HF_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(hf_hash_code(text.data(), 0, nullptr).error_code, HF_ERROR_INVALID_ARGUMENT);
    EXPECT_NE(std::string(hf_error_text(HF_ERROR_NO_CODE)), "unknown status code");
}

}  // namespace
