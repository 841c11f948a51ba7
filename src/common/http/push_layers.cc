#include "common/http/push_layers.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>

#include "base/content_coding/content_decoder.h"
#include "base/error/error.h"

namespace quorva::common::http {

namespace {

constexpr size_t kDecodedPiece = 64 * 1024;

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

class DecodedBody final : public BodyStream {
 public:
  DecodedBody(BodyStreamPtr inner, std::unique_ptr<content_coding::ContentDecoder> decoder)
      : inner_(std::move(inner)), decoder_(std::move(decoder)) {}

  runtime::Future<std::optional<std::string>> next() override {
    for (;;) {
      if (done_) co_return std::nullopt;
      std::string_view rest = std::string_view(pending_).substr(offset_);
      if (!rest.empty() || drain_) {
        const size_t before = rest.size();
        std::string piece = decoder_->feed_some(rest, kDecodedPiece);
        offset_ += before - rest.size();
        // A full piece may leave more inside the decoder.
        drain_ = piece.size() == kDecodedPiece;
        if (!piece.empty()) co_return piece;
        continue;
      }
      std::optional<std::string> coded = co_await inner_->next();
      if (!coded) {
        decoder_->finish();
        done_ = true;
        co_return std::nullopt;
      }
      pending_ = std::move(*coded);
      offset_ = 0;
    }
  }

 private:
  BodyStreamPtr inner_;
  std::unique_ptr<content_coding::ContentDecoder> decoder_;
  std::string pending_;
  size_t offset_ = 0;
  bool drain_ = false;
  bool done_ = false;
};

// Layers 2 and 3: the 415 answer, or none once the request is ready for the handler.
std::optional<Response> prepare(Request& request, uint64_t max_decoded_bytes) {
  const auto encoding = request.header("content-encoding");
  if (encoding) {
    const std::string coding = lower_trimmed(*encoding);
    if (coding == "gzip" || coding == "br") {
      request.body = decoded_body(request.take_body(), coding);
      request.headers.erase(Field::content_encoding);
      request.headers.erase(Field::content_length);
    } else if (coding != "identity") {
      Response res(Status::unsupported_media_type);
      res.headers.set(Field::accept_encoding, kPushAcceptEncoding);
      return res;
    }
  }
  request.body_limit = max_decoded_bytes;
  return std::nullopt;
}

}  // namespace

BodyStreamPtr decoded_body(BodyStreamPtr body, std::string_view content_encoding) {
  const std::string coding = lower_trimmed(content_encoding);
  if (coding != "gzip" && coding != "br") return nullptr;
  auto decoder = content_coding::make_decoder(coding);
  if (!body) body = body_from_string({});
  return std::make_unique<DecodedBody>(std::move(body), std::move(decoder));
}

Middleware push_layers(uint64_t max_decoded_bytes) {
  return [max_decoded_bytes](Request& request, const Handler& next) -> runtime::Future<Response> {
    std::optional<Response> early;
    bool failed = false;
    try {
      early = prepare(request, max_decoded_bytes);
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) co_return Response(Status::internal_server_error);
    if (early) co_return std::move(*early);
    co_return co_await next(request);
  };
}

}  // namespace quorva::common::http
