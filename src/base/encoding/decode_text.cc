#include "base/encoding/decode_text.h"

#include "base/encoding/decoder.h"
#include "base/encoding/labels.h"

namespace quorva::encoding {

namespace {

// The encoding a byte-order mark at the start of `bytes` selects, with the mark's length.
std::string_view sniff_bom(std::string_view bytes, size_t& mark) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    mark = 3;
    return "utf-8";
  }
  if (bytes.starts_with("\xFE\xFF")) {
    mark = 2;
    return "utf-16be";
  }
  if (bytes.starts_with("\xFF\xFE")) {
    mark = 2;
    return "utf-16le";
  }
  mark = 0;
  return {};
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view label) {
  size_t mark = 0;
  std::string_view name = sniff_bom(bytes, mark);
  if (name.empty()) name = encoding_for_label(label).value_or("utf-8");
  std::string out;
  if (name == "replacement") {
    if (!bytes.empty()) out = "\xEF\xBF\xBD";
    return out;
  }
  auto decoder = Decoder::create(name, /*fatal=*/false, /*ignore_bom=*/true);
  if (!decoder) decoder = Decoder::create("utf-8", false, true);
  decoder->decode(bytes.substr(mark), /*last=*/true, out);
  return out;
}

}  // namespace quorva::encoding
