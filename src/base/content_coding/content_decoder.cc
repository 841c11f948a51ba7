#include "base/content_coding/content_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>

#include "base/error/error.h"
#include "base/text/ascii.h"

namespace quorva::content_coding {
namespace {

constexpr size_t kOutChunk = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// gzip members, one after another as RFC 1952 allows.
class GzipDecoder final : public ContentDecoder {
 public:
  GzipDecoder() {
    // 16 + 15: a gzip wrapper around a window of up to 32 KiB.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK)
      throw errors::Error("gzip decoder: out of memory");
  }
  ~GzipDecoder() override { inflateEnd(&z_); }

  std::string feed(std::string_view input) override { return feed_some(input, std::string::npos); }
  std::string feed_some(std::string_view& input, size_t max_output) override {
    std::string out;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z_.avail_in = static_cast<uInt>(input.size());
    while (out.size() < max_output) {
      if (ended_) {
        if (z_.avail_in == 0) break;
        // Another member follows.
        if (inflateReset(&z_) != Z_OK) throw errors::Error("gzip decoder: reset failed");
        ended_ = false;
      }
      const size_t room = std::min(kOutChunk, max_output - out.size());
      const size_t before = out.size();
      out.resize(before + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      z_.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const bool output_left = z_.avail_out == 0;
      out.resize(before + room - z_.avail_out);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_BUF_ERROR) {
        // No progress possible: the input is used up (a full output loops again).
        if (!output_left) break;
      } else if (rc != Z_OK) {
        throw errors::Error(std::string("invalid gzip data: ") + (z_.msg ? z_.msg : "corrupt"));
      } else if (z_.avail_in == 0 && !output_left) {
        break;  // everything the input gave is out
      }
    }
    input.remove_prefix(input.size() - z_.avail_in);
    return out;
  }
  void finish() override {
    if (!ended_) throw errors::Error("invalid gzip data: unexpected end of file");
  }

 private:
  z_stream z_{};
  bool ended_ = false;
};

class BrotliDecoder final : public ContentDecoder {
 public:
  BrotliDecoder() : s_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (s_ == nullptr) throw errors::Error("brotli decoder: out of memory");
  }
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(s_); }

  std::string feed(std::string_view input) override {
    std::string out = feed_some(input, std::string::npos);
    if (!input.empty()) throw errors::Error("invalid brotli data: bytes after the end");
    return out;
  }
  std::string feed_some(std::string_view& input, size_t max_output) override {
    std::string out;
    size_t avail_in = input.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(input.data());
    while (out.size() < max_output) {
      if (ended_) {
        if (avail_in > 0) throw errors::Error("invalid brotli data: bytes after the end");
        break;
      }
      const size_t room = std::min(kOutChunk, max_output - out.size());
      const size_t before = out.size();
      out.resize(before + room);
      size_t avail_out = room;
      uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data() + before);
      const BrotliDecoderResult rc =
          BrotliDecoderDecompressStream(s_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.resize(before + room - avail_out);
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
      } else if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        break;
      } else if (rc != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        throw errors::Error(std::string("invalid brotli data: ") +
                            BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s_)));
      }
    }
    input.remove_prefix(input.size() - avail_in);
    return out;
  }
  void finish() override {
    if (!ended_) throw errors::Error("invalid brotli data: unexpected end of file");
  }

 private:
  BrotliDecoderState* s_;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<ContentDecoder> make_decoder(std::string_view content_encoding) {
  const std::string_view coding = trim(content_encoding);
  if (text::eq_ignore_ascii_case(coding, "gzip") || text::eq_ignore_ascii_case(coding, "x-gzip")) {
    return std::make_unique<GzipDecoder>();
  }
  if (text::eq_ignore_ascii_case(coding, "br")) return std::make_unique<BrotliDecoder>();
  return nullptr;
}

}  // namespace quorva::content_coding
