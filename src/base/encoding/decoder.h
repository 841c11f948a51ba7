#pragma once
// The decoders of the Encoding Standard, to UTF-8: UTF-8, UTF-16LE and UTF-16BE with their
// byte-order-mark handling, ISO-8859-16 and x-user-defined by hand, the other legacy encodings on
// ICU converters. A decoder keeps its state between chunks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorva::encoding {

class Decoder {
 public:
  // A decoder of the encoding `name` (a name as `encoding_for_label` gives it); none for
  // "replacement" and for names that are not encodings. A byte-order mark of the decoder's own
  // encoding (UTF-8, UTF-16LE, UTF-16BE only) at the very start is dropped unless `ignore_bom`.
  static std::unique_ptr<Decoder> create(std::string_view name, bool fatal, bool ignore_bom);
  virtual ~Decoder() = default;

  // Appends the text of `bytes` to `out`. With `last`, an unfinished sequence at the end is
  // malformed. Malformed input is U+FFFD, or with `fatal` the call returns false.
  bool decode(std::string_view bytes, bool last, std::string& out);

  // The most UTF-8 bytes `input_size` more bytes can give; none when that overflows.
  static bool max_utf8_length(size_t input_size, size_t& out);

 protected:
  Decoder(bool fatal, bool strip_bom) : fatal_(fatal), strip_bom_(strip_bom) {}
  virtual bool decode_chunk(std::string_view bytes, bool last, std::string& out) = 0;
  // The encoding's byte-order mark, for the decoders that remove one.
  virtual std::string_view bom() const { return {}; }
  bool fatal_;

 private:
  bool strip_bom_;
  bool started_ = false;
  std::string pending_;  // a first chunk shorter than the mark
};

}  // namespace quorva::encoding
