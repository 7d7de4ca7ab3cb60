/*
 * Compares fingerprint records and converts them between borrowed views and owning records.
 * Scores, significances and the screening by bit counts share one path: halves_meeting picks which
 * halves of two records face each other, a visitor looks at those pairs, and the caller keeps the
 * best result. A search can ask may_reach about two summaries first and compute
 * record_score_at_least only for the pairs that remain. Pairs that both carry code go through
 * executables_score instead, when the rule from pair_rule_of says so; the caller makes that
 * choice.
 */
#include "store/record.hpp"

#include <algorithm>

#include "driver/engine.hpp"

namespace quorvelin {
namespace {

// The fingerprints that meet when a and b are compared (halves_meeting),
// with their bit counts; a plain record against a banded one goes first,
// as it always has.
struct Meet {
    // Borrowed from the record it came from, so a Meet is usable only during the visit.
    FingerprintView a;
    std::uint32_t a_bits;
    FingerprintView b;
    std::uint32_t b_bits;
};

FingerprintView half_of(const RecordView& record, Half half) noexcept {
    return half == Half::Fine ? record.fine : record.coarse;
}

std::uint32_t bits_of(const RecordView& record, Half half) noexcept {
    return half == Half::Fine ? record.fine_bits : record.coarse_bits;
}

std::uint32_t bits_of(const RecordSummary& record, Half half) noexcept {
    return half == Half::Fine ? record.fine_bits : record.coarse_bits;
}

template <class Visit>
void for_each_meeting(const RecordView& a, const RecordView& b, Visit&& visit) {
    // With a at band 5 and b plain, x becomes b and y becomes a; two banded or two plain records
    // keep their order.
    const bool swap = a.banded() && !b.banded();
    const RecordView& x = swap ? b : a;
    const RecordView& y = swap ? a : b;
    // When the bands are apart the loop body does not run, so what the caller set beforehand is
    // its result.
    for (const Meeting m : halves_meeting(x.band, y.band)) {
        visit(Meet{half_of(x, m.a), bits_of(x, m.a), half_of(y, m.b), bits_of(y, m.b)});
    }
}

// The bit counts of the halves that meet, in the order for_each_meeting
// visits them.
template <class Visit>
void for_each_meeting_count(const RecordSummary& a, const RecordSummary& b, Visit&& visit) {
    const bool swap = a.band != 0 && b.band == 0;
    const RecordSummary& x = swap ? b : a;
    const RecordSummary& y = swap ? a : b;
    for (const Meeting m : halves_meeting(x.band, y.band)) visit(bits_of(x, m.a), bits_of(y, m.b));
}

}  // namespace

bool may_reach(const RecordSummary& a, const RecordSummary& b, const ReachTable& reach) noexcept {
    // Every pair scores at least 0, those whose bands are apart included.
    if (reach.threshold() == 0) return true;
    bool reachable = false;
    // Once one meeting is reachable, the short circuit spares the table lookups for the rest.
    for_each_meeting_count(a, b, [&](std::uint32_t x, std::uint32_t y) { reachable = reachable || reach.may_reach(x, y); });
    return reachable;
}

// The counts read fingerprints_, not the moved-from parameter; this relies on fingerprints_ being
// declared before them in the class.
Record::Record(std::string path, BandedFingerprint banded)
    : path_(std::move(path)),
      fingerprints_(std::move(banded)),
      fine_bits_(bit_count(fingerprints_.fine.bloom)),
      coarse_bits_(bit_count(fingerprints_.coarse.bloom)) {}

// Length 0 and band 0 mark the record as plain; coarse_bits_ keeps its default of 0.
Record::Record(std::string path, Fingerprint plain)
    : path_(std::move(path)), fingerprints_{0, 0, std::move(plain), {}}, fine_bits_(bit_count(fingerprints_.fine.bloom)) {}

Record::Record(std::string path, BandedFingerprint banded, BandedFingerprint code)
    : Record(std::move(path), std::move(banded)) {
    code_ = std::move(code);
}

// The path in the view points into this record, so the view must not outlive it or be used after
// the record is moved or assigned.
RecordView Record::view() const noexcept {
    std::optional<BandedView> code;
    if (code_) code = code_->view();
    return RecordView{path_,      fingerprints_.length, fingerprints_.band, fingerprints_.fine,
                      fine_bits_, fingerprints_.coarse, coarse_bits_,       code};
}

namespace {

Fingerprint owned(const FingerprintView& view) {
    Fingerprint fingerprint;
    std::copy(view.bloom.begin(), view.bloom.end(), fingerprint.bloom.begin());
    fingerprint.entropy.assign(view.entropy.begin(), view.entropy.end());
    // Kept equal to the size of the copied profile, since the view's size is the only source for
    // it.
    fingerprint.entropy_len = static_cast<std::uint16_t>(fingerprint.entropy.size());
    return fingerprint;
}

BandedFingerprint owned(const BandedView& view) {
    return BandedFingerprint{view.length, view.band, owned(view.fine), owned(view.coarse)};
}

}  // namespace

// The bit counts are not taken over from the view: the constructors count them again from the
// copied filters, so they agree with the bytes kept.
Record copy_of(const RecordView& view) {
    std::string path(view.path);
    if (!view.banded()) return Record(std::move(path), owned(view.fine));
    BandedFingerprint content{view.length, view.band, owned(view.fine), owned(view.coarse)};
    if (!view.code) return Record(std::move(path), std::move(content));
    return Record(std::move(path), std::move(content), owned(*view.code));
}

// Any code the view already carries is replaced.
Record with_code(const RecordView& view, BandedFingerprint code) {
    check(view.banded(), "only banded records carry code fingerprints");
    return Record(std::string(view.path), BandedFingerprint{view.length, view.band, owned(view.fine), owned(view.coarse)},
                  std::move(code));
}

// The code fingerprint is not part of these bytes; serialized_code gives it separately.
std::vector<std::uint8_t> serialized(const RecordView& record) {
    if (!record.banded()) return serialize(owned(record.fine));
    return serialize_banded(BandedFingerprint{record.length, record.band, owned(record.fine), owned(record.coarse)});
}

std::vector<std::uint8_t> serialized_code(const RecordView& record) {
    if (!record.code) return {};
    return serialize_banded(owned(*record.code));
}

std::optional<std::uint8_t> code_score(const RecordView& a, const RecordView& b) {
    if (!a.code || !b.code) return std::nullopt;
    return banded_score(*a.code, *b.code);
}

std::optional<std::uint8_t> executables_score(const RecordView& a, const RecordView& b) {
    check(a.code.has_value() && b.code.has_value(), "the executables rule compares records with code");
    const MatchVerdict content{false, record_score(a, b), record_significance(a, b)};
    const MatchVerdict code = banded_match(*a.code, *b.code, EXECUTABLE_CODE_SCORE, EXECUTABLE_CODE_SIGNIFICANCE);
    if (!executables_match(content, code, a.code->length, b.code->length)) return std::nullopt;
    // The code decides whether there is a match, but the score handed back is that of the content.
    return content.score;
}

std::uint8_t record_score(const RecordView& a, const RecordView& b) {
    std::uint8_t best = 0;
    for_each_meeting(a, b, [&](const Meet& m) { best = std::max(best, score(m.a, m.b)); });
    return best;
}

// The maximum is taken apart from the score, so it may come from a different meeting than the one
// record_score reports.
std::uint32_t record_significance(const RecordView& a, const RecordView& b) {
    std::uint32_t best = 0;
    for_each_meeting(a, b, [&](const Meet& m) {
        best = std::max(best, chance_significance(m.a_bits, m.b_bits, common_bit_count(m.a.bloom, m.b.bloom)));
    });
    return best;
}

// One meeting must pass both tests by itself. With a threshold of 50 and a least significance of
// 10, meetings of score 80 at significance 3 and score 40 at significance 12 give nothing, though
// the separate maxima are 80 and 12. The executables flag is not looked at here.
std::optional<std::uint8_t> record_score_at_least(const RecordView& a, const RecordView& b, const PairRule& rule) {
    std::optional<std::uint8_t> best;
    // Bands apart score 0 with no bits in common, which meets a rule asking for nothing.
    if (rule.reach.threshold() == 0 && rule.least_significance == 0) best = 0;
    for_each_meeting(a, b, [&](const Meet& m) {
        const auto found = score_at_least(m.a, m.a_bits, m.b, m.b_bits, rule.reach);
        if (!found) return;
        // Common bits are counted only for a meeting that has passed the score, and only when the
        // rule sets a significance.
        if (rule.least_significance != 0 &&
            chance_significance(m.a_bits, m.b_bits, common_bit_count(m.a.bloom, m.b.bloom)) < rule.least_significance) {
            return;
        }
        best = std::max(best.value_or(0), *found);
    });
    return best;
}

PairRule pair_rule_of(std::optional<std::uint8_t> least_score, std::optional<std::uint32_t> least_significance,
                      bool content_only) {
    // A significance of 0 that is given counts as given. No arguments yield MATCH_SIGNIFICANCE; a
    // least score of 70 alone yields 0, and turns the executables rule off below.
    const std::uint32_t significance = least_significance ? *least_significance : least_score ? 0 : MATCH_SIGNIFICANCE;
    const bool executables = !least_score && !least_significance && !content_only;
    return PairRule{ReachTable(least_score.value_or(DEFAULT_MATCH_SCORE)), significance, executables};
}

}  // namespace quorvelin
