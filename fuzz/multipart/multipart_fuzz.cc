// Fuzz target for the multipart/form-data parser. The first byte picks the piece size the body is
// fed in (1 to 256 bytes) and the whole-stream limit (none, or the low bits as a byte count); the
// rest is the body, boundary "b". Besides "no crash, no sanitizer report" it checks:
// - fed whole or in pieces, the body gives the same entries, heads and contents, and the same
//   error where it fails;
// - every chunk is non-empty and lies between an entry's head and its end;
// - after End or an Error the parser keeps answering the same.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/multipart/multipart.h"

namespace {

namespace mp = quorva::multipart;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<std::string> entries;  // each head and content, flattened
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome parse(std::string_view body, size_t piece, mp::Limits limits) {
  mp::Parser parser("b", limits);
  Outcome out;
  size_t fed = 0;
  bool in_part = false;
  for (;;) {
    mp::Event event = parser.next();
    if (std::holds_alternative<mp::NeedMore>(event)) {
      if (fed == body.size()) {
        parser.finish();
        continue;
      }
      const size_t n = std::min(piece, body.size() - fed);
      parser.feed(body.substr(fed, n));
      fed += n;
    } else if (auto* part = std::get_if<mp::Part>(&event)) {
      check(!in_part);
      in_part = true;
      out.entries.push_back(part->name.value_or("-") + "|" + part->file_name.value_or("-") + "|" +
                            part->content_type.value_or("-") + "|");
    } else if (auto* chunk = std::get_if<mp::Chunk>(&event)) {
      check(in_part && !chunk->bytes.empty());
      out.entries.back() += chunk->bytes;
    } else if (std::holds_alternative<mp::PartEnd>(event)) {
      check(in_part);
      in_part = false;
    } else if (std::holds_alternative<mp::End>(event)) {
      check(!in_part);
      check(std::holds_alternative<mp::End>(parser.next()));
      return out;
    } else {
      out.error = std::get<mp::Error>(event).message;
      auto again = parser.next();
      check(std::holds_alternative<mp::Error>(again) &&
            std::get<mp::Error>(again).message == out.error);
      return out;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  mp::Limits limits;
  if (data[0] & 0x80) limits.whole_stream = data[0] & 0x7F;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = parse(body, body.size() + 1, limits);
  Outcome split = parse(body, piece, limits);
  // A failing body may have handed out more or less content before its error; a limit may stop
  // one reading earlier than the other only as an error.
  if (whole.error.empty() && split.error.empty()) {
    check(whole == split);
  } else if (!limits.whole_stream) {
    check(whole.error == split.error);
  }
  return 0;
}
