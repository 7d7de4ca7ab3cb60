/*
 * Decides which fingerprints of two records are compared, and scores them. The bands of the two
 * records alone settle the choice: for_each_meeting makes it for full views,
 * for_each_meeting_count for the bit counts in summaries. may_reach needs only the counts, so a
 * pair can be ruled out before its records are read; record_score and record_score_at_least
 * compare the fingerprints themselves and keep the best result. The rest builds records, gives
 * views of them and turns views back into bytes.
 */
#include "record.hpp"

#include <algorithm>

#include "model/match_rule.hpp"
#include "model/screen.hpp"

namespace quorvelin::cli {
namespace {

// The two fingerprints that meet, or for a plain record against a banded
// one, the two pairs whose better score counts.
struct Meeting {
    FingerprintView a;
    std::uint32_t a_bits;
    FingerprintView b;
    std::uint32_t b_bits;
};

template <class Visit>
void for_each_meeting(const RecordView& a, const RecordView& b, Visit&& visit) {
    if (!a.banded() && !b.banded()) {
        visit(Meeting{a.fine, a.fine_bits, b.fine, b.fine_bits});
    } else if (!a.banded() || !b.banded()) {
        const RecordView& plain = a.banded() ? b : a;
        const RecordView& banded = a.banded() ? a : b;
        visit(Meeting{plain.fine, plain.fine_bits, banded.fine, banded.fine_bits});
        visit(Meeting{plain.fine, plain.fine_bits, banded.coarse, banded.coarse_bits});
    } else if (a.band == b.band) {
        visit(Meeting{a.fine, a.fine_bits, b.fine, b.fine_bits});
    } else if (b.band == a.band + 1) {
        // The coarse half of the lower band meets the fine half of the band above: for bands 3 and
        // 4, a.coarse against b.fine. Bands two or more apart match no branch, and visit is not
        // called.
        visit(Meeting{a.coarse, a.coarse_bits, b.fine, b.fine_bits});
    } else if (a.band == b.band + 1) {
        visit(Meeting{a.fine, a.fine_bits, b.coarse, b.coarse_bits});
    }
}

// The bit counts of the halves that meet, as for_each_meeting picks them.
template <class Visit>
void for_each_meeting_count(const RecordSummary& a, const RecordSummary& b, Visit&& visit) {
    // These branches must choose as for_each_meeting does. A pair ruled out on its counts is not
    // scored, so a difference between the two would lose matches.
    if (a.band == 0 && b.band == 0) {
        visit(a.fine_bits, b.fine_bits);
    } else if (a.band == 0 || b.band == 0) {
        const RecordSummary& plain = a.band == 0 ? a : b;
        const RecordSummary& banded = a.band == 0 ? b : a;
        visit(plain.fine_bits, banded.fine_bits);
        visit(plain.fine_bits, banded.coarse_bits);
    } else if (a.band == b.band) {
        visit(a.fine_bits, b.fine_bits);
    } else if (b.band == a.band + 1) {
        visit(a.coarse_bits, b.fine_bits);
    } else if (a.band == b.band + 1) {
        visit(a.fine_bits, b.coarse_bits);
    }
}

}  // namespace

bool may_reach(const RecordSummary& a, const RecordSummary& b, const ReachTable& reach) noexcept {
    bool reachable = false;
    // One meeting within reach is enough, since the best one counts. Bands that do not meet make
    // no call and leave the answer false.
    for_each_meeting_count(a, b, [&](std::uint32_t x, std::uint32_t y) { reachable = reachable || reach.may_reach(x, y); });
    return reachable;
}

// The bit counts are taken from fingerprints_ because the parameter has been moved from by then.
// Members are initialised in the order of their declaration, so fingerprints_ has to be declared
// before both counts.
Record::Record(std::string path, BandedFingerprint banded)
    : path_(std::move(path)),
      fingerprints_(std::move(banded)),
      fine_bits_(bit_count(fingerprints_.fine.bloom)),
      coarse_bits_(bit_count(fingerprints_.coarse.bloom)) {}

// A plain record is kept as length 0 and band 0, with its fingerprint in the fine half and an
// empty coarse half.
Record::Record(std::string path, Fingerprint plain)
    : path_(std::move(path)), fingerprints_{0, 0, std::move(plain), {}}, fine_bits_(bit_count(fingerprints_.fine.bloom)) {}

RecordView Record::view() const noexcept {
    return RecordView{path_,      fingerprints_.length, fingerprints_.band, fingerprints_.fine,
                      fine_bits_, fingerprints_.coarse, coarse_bits_};
}

namespace {

Fingerprint owned(const FingerprintView& view) {
    Fingerprint fingerprint;
    std::copy(view.bloom.begin(), view.bloom.end(), fingerprint.bloom.begin());
    fingerprint.entropy.assign(view.entropy.begin(), view.entropy.end());
    // Taken from the copied bytes, so that the length field and the vector agree when the
    // fingerprint is serialized.
    fingerprint.entropy_len = static_cast<std::uint16_t>(fingerprint.entropy.size());
    return fingerprint;
}

}  // namespace

std::vector<std::uint8_t> serialized(const RecordView& record) {
    // The plain form carries no length or band; the banded form carries both along with its two
    // halves.
    if (!record.banded()) return serialize(owned(record.fine));
    return serialize_banded(BandedFingerprint{record.length, record.band, owned(record.fine), owned(record.coarse)});
}

std::uint8_t record_score(const RecordView& a, const RecordView& b) {
    std::uint8_t best = 0;
    for_each_meeting(a, b, [&](const Meeting& m) { best = std::max(best, score(m.a, m.b)); });
    return best;
}

// Gives the best score among the meetings that pass the whole rule, or nothing when none does.
// Score and significance are judged on the same meeting: if one scores 80 but falls short in
// significance and the other scores 60 and passes both, the result is 60.
std::optional<std::uint8_t> record_score_at_least(const RecordView& a, const RecordView& b, const PairRule& rule) {
    std::optional<std::uint8_t> best;
    // Bands apart score 0 with no bits in common, which meets a rule asking for nothing.
    if (rule.reach.threshold() == 0 && rule.least_significance == 0) best = 0;
    for_each_meeting(a, b, [&](const Meeting& m) {
        const auto found = score_at_least(m.a, m.a_bits, m.b, m.b_bits, rule.reach);
        if (!found) return;
        if (rule.least_significance != 0 &&
            chance_significance(m.a_bits, m.b_bits, common_bit_count(m.a.bloom, m.b.bloom)) < rule.least_significance) {
            return;
        }
        // value_or(0) lets a first passing meeting set best even when it scores 0, which is not
        // the same as finding nothing.
        best = std::max(best.value_or(0), *found);
    });
    return best;
}

}  // namespace quorvelin::cli
