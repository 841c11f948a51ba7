#include "lumivar/common/random_bits.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace quorva::lumivar {

namespace {

std::mutex& source_mu() {
  static std::mutex mu;
  return mu;
}

RandomSource& source() {
  static RandomSource s;
  return s;
}

void os_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's generator is always there on the systems we run on
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void fill_random(std::span<uint8_t> out) {
  {
    std::lock_guard lock(source_mu());
    if (source()) {
      source()(out);
      return;
    }
  }
  os_random(out);
}

ScopedRandomSource::ScopedRandomSource(RandomSource s) {
  std::lock_guard lock(source_mu());
  previous_ = std::move(source());
  source() = std::move(s);
}

ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard lock(source_mu());
  source() = std::move(previous_);
}

}  // namespace quorva::lumivar
