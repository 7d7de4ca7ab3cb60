#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/engine.hpp"

namespace quorvelin {


// One file's fingerprint as the tool compares it, wherever its bytes are
// kept: banded (both halves), or plain (band 0; lines written with --plain
// or by earlier versions).
struct RecordView {
    std::string_view path;  // raw bytes of the file name
    std::uint64_t length;   // bytes of the input; 0 when not recorded (plain)
    unsigned band;          // 0 for a plain record
    FingerprintView fine;   // the plain fingerprint of a plain record
    std::uint32_t fine_bits;
    FingerprintView coarse;  // banded records only
    std::uint32_t coarse_bits;
    // The code fingerprint (code_fingerprint.hpp) of an executable, whose
    // length is that of its instruction stream; nothing for other files,
    // for files hashed without it and for records of earlier versions.
    std::optional<BandedView> code;

    bool banded() const noexcept { return band != 0; }
    // Under SMALL_INPUT bytes (match and cluster leave their pairs out unless
    // asked, compare warns); a plain record's profile tells its size.
    bool small() const noexcept { return banded() ? length < SMALL_INPUT : fine.entropy.size() <= SMALL_PROFILE; }
};

// What a search looks at before a record's filters: enough to pass over
// pairs whose bands never meet, pairs with a small input, and pairs whose
// bit counts alone keep them under a threshold.
struct RecordSummary {
    std::uint8_t band = 0;
    bool small = false;
    std::uint16_t fine_bits = 0;
    std::uint16_t coarse_bits = 0;
    bool code = false;  // the record carries a code fingerprint

    friend bool operator==(const RecordSummary&, const RecordSummary&) = default;
};

inline RecordSummary summary_of(const RecordView& record) noexcept {
    return RecordSummary{static_cast<std::uint8_t>(record.band), record.small(),
                         static_cast<std::uint16_t>(record.fine_bits), static_cast<std::uint16_t>(record.coarse_bits),
                         record.code.has_value()};
}

// False when no pair of a's and b's halves that meet can reach the
// threshold of reach, by their bit counts alone (or, as their bands are
// apart, no pair meets). Never false at threshold 0.
bool may_reach(const RecordSummary& a, const RecordSummary& b, const ReachTable& reach) noexcept;

// A record that owns its fingerprints: one file fingerprinted, or one
// stored line read.
class Record {
public:
    Record(std::string path, BandedFingerprint banded);
    Record(std::string path, Fingerprint plain);
    // A banded record with the code fingerprint of its file.
    Record(std::string path, BandedFingerprint banded, BandedFingerprint code);

    RecordView view() const noexcept;

private:
    std::string path_;
    // A plain record keeps its fingerprint as the fine half, with band 0.
    BandedFingerprint fingerprints_;
    std::optional<BandedFingerprint> code_;
    std::uint32_t fine_bits_ = 0;
    std::uint32_t coarse_bits_ = 0;
};

// A record of its own with the content of view, which may lie in a file
// that can change.
Record copy_of(const RecordView& view);
// The same banded record carrying code, its code fingerprint.
Record with_code(const RecordView& view, BandedFingerprint code);

// A record's bytes in the serialised form of its kind: banded, as
// hf_hash_banded returns them, or plain, as hf_hash does.
std::vector<std::uint8_t> serialized(const RecordView& record);
// A record's code fingerprint serialised as hf_hash_code returns it; empty
// when it has none.
std::vector<std::uint8_t> serialized_code(const RecordView& record);

// The score of two records: banded ones at the finest modulus both carry
// (0 when their bands are two or more apart); a plain record, whose modulus
// is not recorded, against the better of a banded record's two halves; two
// plain ones as they are.
std::uint8_t record_score(const RecordView& a, const RecordView& b);

// How many standard deviations more bits than chance the filters that meet
// share (chance_significance), the highest of a plain record's two meetings
// with a banded one; 0 for records whose bands are apart.
std::uint32_t record_significance(const RecordView& a, const RecordView& b);

// What a reported pair must reach: a score, and filters sharing at least
// least_significance standard deviations more bits than chance gives
// (chance_significance; 0 lets the score alone decide). With executables
// set, a pair of records that both carry code fingerprints is decided by
// the executables rule (executables_match) instead.
struct PairRule {
    ReachTable reach;
    std::uint32_t least_significance;
    bool executables = false;

    bool by_code(const RecordSummary& a, const RecordSummary& b) const noexcept {
        return executables && a.code && b.code;
    }
};

// The rule a search applies, from what its caller gave: neither, the default
// match rule, and the executables rule for pairs with code on both sides
// unless content_only; a least score alone, that score alone decides (the
// rule before the test of chance existed, which callers asking for a score
// still get); a significance, with the default score or the one given. A
// rule given decides every pair.
PairRule pair_rule_of(std::optional<std::uint8_t> least_score, std::optional<std::uint32_t> least_significance,
                      bool content_only = false);

// The executables rule's verdict on a and b, which both carry code
// fingerprints: their content score (record_score) when it is a match.
std::optional<std::uint8_t> executables_score(const RecordView& a, const RecordView& b);
// The score of two records' code fingerprints (banded_score); nothing
// unless both carry one.
std::optional<std::uint8_t> code_score(const RecordView& a, const RecordView& b);

// The same score when the pair meets the rule, found with the screening of
// score_at_least; nothing otherwise. Of a plain record's two meetings with a
// banded one, the better score that meets the rule counts.
std::optional<std::uint8_t> record_score_at_least(const RecordView& a, const RecordView& b, const PairRule& rule);

// The bands whose records can reach the threshold against a record of band:
// at 0, every band, as records whose bands are apart score 0, which reaches
// it.
inline std::uint64_t bands_to_search(unsigned band, const ReachTable& reach) noexcept {
    return reach.threshold() == 0 ? ~std::uint64_t{0} : bands_meeting(band);
}

// The same for a rule: every band only at a threshold of 0 with no test of
// chance (a pair whose bands are apart lies at chance).
inline std::uint64_t bands_to_search(unsigned band, const PairRule& rule) noexcept {
    return rule.least_significance == 0 ? bands_to_search(band, rule.reach) : bands_meeting(band);
}

}  // namespace quorvelin
