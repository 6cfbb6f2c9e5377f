// The process-wide pseudo-random generator shared by endpoint selection (which reseeds it
// with the current time on every pick) and the sampling of part checksum checks.
#pragma once

#include <cstdint>

namespace veskfs {

// Safe from any thread; draws and seeds are serialised by a lock.
void SharedRandSeed(uint64_t seed);
// Uniform in [0, n); n must be above 0.
uint64_t SharedRandIntn(uint64_t n);

}  // namespace veskfs
