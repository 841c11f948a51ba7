#include "vector_engine/segment/index/field_index/full_text_index/stored_document.h"

#include <fmt/format.h>

#include <optional>

#include "base/text/utf8.h"

namespace quorva::segment {

namespace {

void head(uint8_t major, uint64_t n, std::vector<uint8_t>& out) {
  const auto m = static_cast<uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<uint8_t>(m | n));
    return;
  }
  int bytes = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : n <= 0xFFFFFFFF ? 4 : 8;
  out.push_back(static_cast<uint8_t>(m | (bytes == 1   ? 24
                                          : bytes == 2 ? 25
                                          : bytes == 4 ? 26
                                                       : 27)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

void text_string(std::string_view s, std::vector<uint8_t>& out) {
  head(3, s.size(), out);
  out.insert(out.end(), s.begin(), s.end());
}

constexpr size_t kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool at_end() const { return pos_ == b_.size(); }

  struct Head {
    uint8_t major;
    uint8_t info;
    uint64_t arg;
    bool indefinite = false;  // an indefinite length, or a break (major 7)
  };

  // The next item's head, tags skipped.
  Head next_head() {
    for (;;) {
      Head h = raw_head();
      if (h.major != 6) return h;
    }
  }

  bool next_is_break() {
    if (pos_ >= b_.size()) fail("unexpected end of input");
    if (b_[pos_] == 0xFF) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A text or byte string (definite or in chunks of its own major type).
  std::string string_body(const Head& h) {
    std::string out;
    if (!h.indefinite) {
      take(h.arg, out);
      return out;
    }
    while (!next_is_break()) {
      const Head c = raw_head();
      if (c.major != h.major || c.indefinite) fail("invalid indefinite-length string chunk");
      take(c.arg, out);
    }
    return out;
  }

  void skip(size_t depth = 0) {
    if (depth > kMaxDepth) fail("recursion limit exceeded");
    const Head h = next_head();
    switch (h.major) {
      case 0:
      case 1:
        return;
      case 2:
      case 3:
        (void)string_body(h);
        return;
      case 4:
      case 5: {
        const uint64_t per = h.major == 5 ? 2 : 1;
        if (h.indefinite) {
          while (!next_is_break()) {
            for (uint64_t i = 0; i < per; ++i) skip(depth + 1);
          }
        } else {
          for (uint64_t i = 0; i < h.arg; ++i) {
            for (uint64_t j = 0; j < per; ++j) skip(depth + 1);
          }
        }
        return;
      }
      default:  // simple values and floats: their bytes were taken with the head
        if (h.indefinite) fail("unexpected break");
        return;
    }
  }

  [[noreturn]] void fail(std::string_view what) const {
    throw StoredDocumentError(fmt::format("{} at offset {}", what, pos_));
  }

 private:
  Head raw_head() {
    if (pos_ >= b_.size()) fail("unexpected end of input");
    const uint8_t first = b_[pos_++];
    Head h{static_cast<uint8_t>(first >> 5), static_cast<uint8_t>(first & 31), 0};
    if (h.info < 24) {
      h.arg = h.info;
    } else if (h.info <= 27) {
      const size_t n = size_t{1} << (h.info - 24);
      if (b_.size() - pos_ < n) fail("unexpected end of input");
      for (size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | b_[pos_++];
    } else if (h.info == 31 && h.major >= 2 && h.major != 6) {
      h.indefinite = true;
    } else {
      fail("invalid header");
    }
    return h;
  }

  void take(uint64_t n, std::string& out) {
    if (n > b_.size() - pos_) fail("unexpected end of input");
    out.append(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
  }

  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

std::set<std::string> read_tokens(Reader& r) {
  const Reader::Head h = r.next_head();
  if (h.major != 4) r.fail("invalid type: expected a sequence of tokens");
  std::set<std::string> tokens;
  auto one = [&] {
    const Reader::Head t = r.next_head();
    if (t.major != 3) r.fail("invalid type: expected a string token");
    std::string s = r.string_body(t);
    if (!text::is_valid_utf8(s)) r.fail("invalid UTF-8 in a token");
    tokens.insert(std::move(s));
  };
  if (!h.indefinite) {
    for (uint64_t i = 0; i < h.arg; ++i) one();
  } else {
    while (!r.next_is_break()) one();
  }
  return tokens;
}

}  // namespace

std::vector<uint8_t> serialize_document_tokens(const std::set<std::string>& tokens) {
  std::vector<uint8_t> out;
  head(5, 1, out);
  text_string("tokens", out);
  head(4, tokens.size(), out);
  for (const auto& t : tokens) text_string(t, out);
  return out;
}

std::set<std::string> deserialize_document(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  const Reader::Head h = r.next_head();
  std::optional<std::set<std::string>> tokens;
  if (h.major == 5) {
    auto entry = [&] {
      const Reader::Head k = r.next_head();
      if (k.major != 2 && k.major != 3) r.fail("invalid type: expected a field name");
      if (r.string_body(k) == "tokens") {
        if (tokens) r.fail("duplicate field `tokens`");
        tokens = read_tokens(r);
      } else {
        r.skip();
      }
    };
    if (h.indefinite) {
      while (!r.next_is_break()) entry();
    } else {
      for (uint64_t i = 0; i < h.arg; ++i) entry();
    }
    if (!tokens) r.fail("missing field `tokens`");
  } else if (h.major == 4) {
    const uint64_t n = h.arg;
    if (h.indefinite) {
      if (r.next_is_break())
        r.fail("invalid length 0, expected struct StoredDocument with 1 element");
      tokens = read_tokens(r);
      if (!r.next_is_break())
        r.fail("trailing elements, expected struct StoredDocument with 1 element");
    } else {
      if (n != 1)
        r.fail(fmt::format("invalid length {}, expected struct StoredDocument with 1 element", n));
      tokens = read_tokens(r);
    }
  } else {
    r.fail("invalid type: expected struct StoredDocument");
  }
  if (!r.at_end()) r.fail("trailing data");
  return std::move(*tokens);
}

}  // namespace quorva::segment
