#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A small random source whose sequence depends on nothing but its seed (splitmix64), the same
// with every compiler and standard library, so that a seed replays the same simulation.
class TSeededRandom {
public:
  explicit TSeededRandom(std::uint64_t Seed) : FState(Seed) {}

  std::uint64_t Next() {
    std::uint64_t Z = (FState += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    return Z ^ (Z >> 31);
  }
  // 0 .. Count-1; 0 when Count is 0.
  std::uint64_t Below(std::uint64_t Count) { return Count == 0 ? 0 : Next() % Count; }
  // Low .. High, both included.
  std::int64_t Between(std::int64_t Low, std::int64_t High) {
    return Low + static_cast<std::int64_t>(Below(static_cast<std::uint64_t>(High - Low) + 1));
  }
  // True with probability PerMille / 1000.
  bool Chance(int PerMille) { return static_cast<int>(Below(1000)) < PerMille; }
  template <typename T> const T& Pick(const std::vector<T>& From) {
    return From[static_cast<std::size_t>(Below(From.size()))];
  }

private:
  std::uint64_t FState;
};
