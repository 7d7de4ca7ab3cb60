#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/record.hpp"

namespace quorvelin {

// Records grouped by band, so that a query visits only the records it can
// score above 0: those of its own band and the two next to it, and the
// plain ones (band 0), which meet every band.
class BandIndex {
public:
    // bands[i] is the band of record i.
    explicit BandIndex(const std::vector<unsigned>& bands) {
        for (std::size_t i = 0; i < bands.size(); ++i) members_[bands[i]].push_back(static_cast<std::uint32_t>(i));
    }

    // Calls visit(j) for every record j >= first whose band is in bands (bit
    // b for band b), band by band.
    template <class Visit>
    void for_each_in(std::uint64_t bands, std::size_t first, Visit&& visit) const {
        for (unsigned other = 0; other < BANDS; ++other) {
            if (members_[other].empty() || ((bands >> other) & 1) == 0) continue;
            const auto& list = members_[other];
            for (auto it = std::lower_bound(list.begin(), list.end(), first); it != list.end(); ++it) visit(*it);
        }
    }

private:
    std::array<std::vector<std::uint32_t>, BANDS> members_;
};

}  // namespace quorvelin
