// Fuzz target for the single-pass ZIP reader. The input is read twice, whole and in uneven
// chunks; both reads must see the same entries with the same bytes and end the same way: both
// done, or both failed (which fault of a damaged entry is met first may depend on where the
// chunks cut it, so the two messages may differ). A failure is an `errors::Error` whose message
// begins "ZIP error: "; the sink sees an entry's data only between its begin and end, and never
// more than a bound of bytes in all (past it the sink stops the read, as a caller with a disk
// quota would).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/zip/zip_single_pass_reader.h"

namespace {

constexpr size_t kMaxTotal = 16 * 1024 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Bounded {};

class RecordingSink final : public quorva::zip::ZipEntrySink {
 public:
  void begin_entry(const quorva::zip::ZipLocalEntry& entry) override {
    check(!open_);
    open_ = true;
    log_ += "begin " + entry.name + "\n";
  }
  void data(std::span<const uint8_t> bytes) override {
    check(open_);
    total_ += bytes.size();
    if (total_ > kMaxTotal) throw Bounded{};
    // A digest of the bytes keeps the log small.
    for (uint8_t b : bytes) hash_ = (hash_ ^ b) * 1099511628211ULL;
  }
  void end_entry() override {
    check(open_);
    open_ = false;
    log_ += "end " + std::to_string(hash_) + "\n";
    hash_ = 14695981039346656037ULL;
  }
  std::string log_;

 private:
  bool open_ = false;
  size_t total_ = 0;
  uint64_t hash_ = 14695981039346656037ULL;
};

// The entries seen and how the read ended.
std::string read(std::span<const uint8_t> in, bool chunked) {
  RecordingSink sink;
  std::string end;
  try {
    quorva::zip::ZipSinglePassReader r(sink);
    size_t at = 0;
    size_t step = chunked && !in.empty() ? 1 + in[0] % 61 : in.size();
    while (at < in.size()) {
      const size_t n = std::min(std::max<size_t>(step, 1), in.size() - at);
      r.feed(in.subspan(at, n));
      at += n;
      step = step * 5 % 1013 + 1;
    }
    r.finish();
    check(r.done());
    end = "done";
  } catch (const quorva::errors::Error& e) {
    check(e.display().starts_with("ZIP error: "));
    end = "error";
  } catch (const Bounded&) {
    end = "bounded";
  }
  return sink.log_ + end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const std::string whole = read(in, false);
  const std::string chunked = read(in, true);
  // Past the bound the two reads may stop at different points of the same entry.
  if (!whole.ends_with("bounded") && !chunked.ends_with("bounded")) check(whole == chunked);
  return 0;
}
