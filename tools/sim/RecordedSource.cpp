/*
 * Copies one recorded row into the caller's buffer, chosen by the set index alone.
 */
#include "RecordedSource.h"

#include <algorithm>

namespace kestsim {

void RecordedSource::fill(std::uint64_t setIndex, std::uint32_t,
                          std::span<std::int16_t> out) const {
    const std::size_t rows = recording_.rows();
    if (rows == 0) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        return;
    }
    // The modulo needs the nonzero row count ensured above; with 100 rows, set 250 reads row 50.
    const std::int16_t* row = recording_.samples.data() + (setIndex % rows) * recording_.channels;
    for (std::size_t ch = 0; ch < out.size(); ++ch)
        out[ch] = ch < recording_.channels ? row[ch] : 0;
}

}  // namespace kestsim
