#include "storage/shared_rand.h"

#include <mutex>

namespace veskfs {

namespace {

// splitmix64: cheap to seed, which matters because selection reseeds on every request.
struct Gen {
  std::mutex mu;
  uint64_t state = 0x9e3779b97f4a7c15ull;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

Gen& G() {
  static Gen* g = new Gen();
  return *g;
}

}  // namespace

void SharedRandSeed(uint64_t seed) {
  Gen& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  g.state = seed;
}

uint64_t SharedRandIntn(uint64_t n) {
  Gen& g = G();
  std::lock_guard<std::mutex> lock(g.mu);
  // Reject the top partial range so that every value is equally likely.
  const uint64_t limit = ~uint64_t{0} - (~uint64_t{0} % n);
  for (;;) {
    uint64_t v = g.Next();
    if (v < limit) return v % n;
  }
}

}  // namespace veskfs
