#pragma once
// Streaming decoders of the HTTP content codings "gzip" (also "x-gzip") and "br": bytes are fed
// as they arrive and the decoded bytes come back at once, so a body is never held whole.
#include <memory>
#include <string>
#include <string_view>

namespace quorva::content_coding {

class ContentDecoder {
 public:
  virtual ~ContentDecoder() = default;
  // The decoded bytes that `input` completes. Throws an `Error` on data that is not of the
  // coding, or on bytes after the end of the coded data.
  virtual std::string feed(std::string_view input) = 0;
  // Bounded decoding, for input whose decoded size is not trusted: decodes from the front of
  // `input` (advanced past the bytes used) until `max_output` decoded bytes are produced or the
  // input is used up. While an answer is `max_output` bytes long the decoder may hold more: call
  // again (with the rest of the input, or an empty one). Same errors as `feed`.
  virtual std::string feed_some(std::string_view& input, size_t max_output) = 0;
  // Throws when the coded data ended early.
  virtual void finish() = 0;
};

// A decoder for one coding named by a Content-Encoding value (ASCII case and surrounding blanks
// ignored), or null when the value is not exactly one of the codings above.
std::unique_ptr<ContentDecoder> make_decoder(std::string_view content_encoding);

}  // namespace quorva::content_coding
