#pragma once
// Whole-text decoding the way the Encoding Standard's "decode" does it: a byte-order mark at the
// start picks UTF-8, UTF-16LE or UTF-16BE and is removed, otherwise the encoding named by a label
// applies; malformed input becomes U+FFFD.
#include <string>
#include <string_view>

namespace quorva::encoding {

// `label` is matched as `encoding_for_label` does; a label that names no encoding decodes as
// UTF-8. The "replacement" encoding (labels such as "iso-2022-kr") gives one U+FFFD for any
// non-empty input. The result is UTF-8.
std::string decode_text(std::string_view bytes, std::string_view label);

}  // namespace quorva::encoding
