#include "common/http/message.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::common::http {

namespace {

class StringBody final : public BodyStream {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  runtime::Future<std::optional<std::string>> next() override {
    if (done_ || body_.empty()) {
      done_ = true;
      co_return std::nullopt;
    }
    done_ = true;
    co_return std::move(body_);
  }

 private:
  std::string body_;
  bool done_ = false;
};

}  // namespace

BodyStreamPtr body_from_string(std::string body) {
  return std::make_unique<StringBody>(std::move(body));
}

std::string_view Request::path() const {
  std::string_view t = target;
  if (const size_t q = t.find('?'); q != std::string_view::npos) t = t.substr(0, q);
  if (const size_t fragment = t.find('#'); fragment != std::string_view::npos)
    t = t.substr(0, fragment);
  if (!t.starts_with('/')) {
    // Absolute form: skip the scheme and authority. Authority form has no path.
    const size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) return "/";
    const size_t slash = t.find('/', scheme + 3);
    if (slash == std::string_view::npos) return "/";
    t = t.substr(slash);
  }
  return t.empty() ? std::string_view("/") : t;
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  const size_t q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  t = t.substr(q + 1);
  if (const size_t fragment = t.find('#'); fragment != std::string_view::npos)
    t = t.substr(0, fragment);
  return t;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

Response Response::text(std::string body) {
  // The content type is set from the literal: no string of it is made first.
  Response res(Status::ok);
  res.headers.set(Field::content_type, "text/plain; charset=utf-8");
  res.body = std::move(body);
  return res;
}

}  // namespace quorva::common::http
