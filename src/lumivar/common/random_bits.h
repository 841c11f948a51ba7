#pragma once
// The random bits of the text engine (segment ids, names of temporary files). They come from the
// operating system's generator unless a test installs its own source, the one seam through which
// tests make them predictable.
#include <cstdint>
#include <functional>
#include <span>

namespace quorva::lumivar {

using RandomSource = std::function<void(std::span<uint8_t>)>;

// Fills `out` with random bytes.
void fill_random(std::span<uint8_t> out);

// Replaces the source for the whole process until the returned guard goes; for tests.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource previous_;
};

}  // namespace quorva::lumivar
