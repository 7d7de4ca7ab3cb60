#include "code_stream.hpp"

#include <Zydis/Zydis.h>

namespace quorvelin {
namespace {

// What stands in for a value that moves when the code is relinked. Each
// kind is distinct from every register number and small constant, which are
// mixed in after a different tag.
enum Tag : std::uint64_t {
    MNEMONIC = 1,
    REGISTER,
    MEMORY,
    IMMEDIATE,
    CONSTANT,
    RELATIVE,      // a branch or call target: changes whenever code moves
    RIP_RELATIVE,  // data or code reached from the instruction pointer
    ADDRESS,       // an absolute address inside the image
    LARGE,         // a constant too big to be a field offset or a count
    FAR_POINTER,
    UNDECODABLE,
};

// A 64-bit mix (the finaliser of splitmix64): every input bit reaches every
// output bit, so the low bytes kept are as good as any.
std::uint64_t mixed(std::uint64_t state, std::uint64_t value) noexcept {
    std::uint64_t z = state + value * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

class Normaliser {
public:
    Normaliser(const ExecutableCode& code, const CodeStreamSettings& settings)
        : code_(code), settings_(settings), wide_(code.isa == CodeIsa::X86_64) {
        ZydisDecoderInit(&decoder_, wide_ ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32,
                         wide_ ? ZYDIS_STACK_WIDTH_64 : ZYDIS_STACK_WIDTH_32);
    }

    void append(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
        std::size_t at = 0;
        bool in_undecodable = false;
        while (at < bytes.size()) {
            const ZyanStatus status =
                ZydisDecoderDecodeFull(&decoder_, bytes.data() + at, bytes.size() - at, &instruction_, operands_);
            if (!ZYAN_SUCCESS(status)) {
                // Data between functions, or a truncated last instruction:
                // one token for the whole run, so that its length (which
                // moves with alignment) does not count.
                if (!in_undecodable) put(mixed(0, UNDECODABLE), out);
                in_undecodable = true;
                ++at;
                continue;
            }
            in_undecodable = false;
            at += instruction_.length;
            // Alignment padding between functions: its length depends on
            // where the function before ends, not on the code.
            if (instruction_.mnemonic == ZYDIS_MNEMONIC_NOP || instruction_.mnemonic == ZYDIS_MNEMONIC_INT3) continue;
            put(token(), out);
        }
    }

private:
    std::uint64_t token() const {
        std::uint64_t h = mixed(MNEMONIC, instruction_.mnemonic);
        // Prefixes that change what the instruction does, not how it is encoded.
        h = mixed(h, instruction_.attributes & (ZYDIS_ATTRIB_HAS_LOCK | ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE |
                                                ZYDIS_ATTRIB_HAS_REPNE));
        h = mixed(h, instruction_.operand_width);
        for (unsigned k = 0; k < instruction_.operand_count_visible; ++k) h = operand(h, operands_[k]);
        return h;
    }

    std::uint64_t reg(std::uint64_t h, ZydisRegister r) const {
        if (settings_.register_classes) {
            return mixed(mixed(h, ZydisRegisterGetClass(r)),
                         ZydisRegisterGetWidth(wide_ ? ZYDIS_MACHINE_MODE_LONG_64 : ZYDIS_MACHINE_MODE_LEGACY_32, r));
        }
        return mixed(h, r);
    }

    std::uint64_t operand(std::uint64_t h, const ZydisDecodedOperand& op) const {
        switch (op.type) {
            case ZYDIS_OPERAND_TYPE_REGISTER: return reg(mixed(h, REGISTER), op.reg.value);
            case ZYDIS_OPERAND_TYPE_MEMORY: {
                h = mixed(mixed(mixed(h, MEMORY), op.mem.type), op.size);
                h = mixed(h, op.mem.segment);
                if (op.mem.base == ZYDIS_REGISTER_RIP || op.mem.base == ZYDIS_REGISTER_EIP) {
                    return mixed(h, RIP_RELATIVE);
                }
                h = reg(reg(h, op.mem.base), op.mem.index);
                h = mixed(h, op.mem.scale);
                if (!op.mem.disp.has_displacement) return h;
                return constant(h, static_cast<std::uint64_t>(op.mem.disp.value));
            }
            case ZYDIS_OPERAND_TYPE_IMMEDIATE:
                h = mixed(mixed(h, IMMEDIATE), op.size);
                if (op.imm.is_relative) return mixed(h, RELATIVE);
                return constant(h, op.imm.value.u);
            case ZYDIS_OPERAND_TYPE_POINTER: return mixed(h, FAR_POINTER);
            default: return mixed(h, op.type);
        }
    }

    // A displacement or immediate: an address of the image is written as its
    // kind, since it moves when anything before it grows. Below 64 KiB a
    // value is kept even when the image starts at 0 (shared objects, PIE):
    // there it is a field offset, a stack slot or a count far more often
    // than an address, and those identify the code.
    std::uint64_t constant(std::uint64_t h, std::uint64_t value) const {
        if (!wide_) value &= 0xffffffffULL;
        const std::uint64_t magnitude = static_cast<std::int64_t>(value) < 0 ? 0 - value : value;
        const bool small = wide_ ? magnitude < 0x10000 : (value < 0x10000 || value > 0xffff0000ULL);
        if (!small && value >= code_.image_low && value < code_.image_high) return mixed(h, ADDRESS);
        if (settings_.keep_constants || small) return mixed(mixed(h, CONSTANT), value);
        return mixed(h, LARGE);
    }

    // Seven bits of the hash a byte, the eighth set: the feature scan folds
    // control bytes and capital letters (normalize_byte), which would merge
    // tokens; bytes from 0x80 on it leaves as they are.
    void put(std::uint64_t token, std::vector<std::uint8_t>& out) const {
        for (unsigned k = 0; k < settings_.token_bytes; ++k) {
            out.push_back(static_cast<std::uint8_t>(0x80 | ((token >> (7 * k)) & 0x7f)));
        }
    }

    const ExecutableCode& code_;
    const CodeStreamSettings& settings_;
    const bool wide_;
    ZydisDecoder decoder_{};
    ZydisDecodedInstruction instruction_{};
    ZydisDecodedOperand operands_[ZYDIS_MAX_OPERAND_COUNT]{};
};

}  // namespace

std::vector<std::uint8_t> code_stream(std::span<const std::uint8_t> file, const ExecutableCode& code,
                                      const CodeStreamSettings& settings) {
    check(settings.token_bytes >= 1 && settings.token_bytes <= 8, "token of 1 to 8 bytes");
    std::uint64_t total = 0;
    for (const CodeRange& range : code.ranges) {
        check(range.offset <= file.size() && range.size <= file.size() - range.offset, "code range inside the file");
        total += range.size;
    }
    std::vector<std::uint8_t> out;
    // Instructions average about four bytes; reserving for that avoids most
    // regrowth without holding token_bytes times the code up front.
    out.reserve(total / 4 * settings.token_bytes);
    Normaliser normaliser(code, settings);
    for (const CodeRange& range : code.ranges) normaliser.append(file.subspan(range.offset, range.size), out);
    return out;
}

}  // namespace quorvelin
