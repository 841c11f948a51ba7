#include "storage/storage.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <deque>

#include "base/json/json.h"
#include "base/text/quote.h"
#include "base/text/utf8.h"
#include "storage/client_tokens.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "storage/buffered_upload.h"

namespace quorva::storage {

namespace {

class VectorStream final : public ByteStream {
 public:
  explicit VectorStream(std::vector<StreamItem> items) : items_(items.begin(), items.end()) {}
  runtime::Future<std::optional<StreamItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    StreamItem item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }

 private:
  std::deque<StreamItem> items_;
};

class ChainStream final : public ByteStream {
 public:
  ChainStream(ByteStreamPtr first, ByteStreamPtr second)
      : first_(std::move(first)), second_(std::move(second)) {}
  runtime::Future<std::optional<StreamItem>> next() override {
    if (first_) {
      std::optional<StreamItem> item = co_await first_->next();
      if (item.has_value()) co_return item;
      first_.reset();
    }
    co_return co_await second_->next();
  }

 private:
  ByteStreamPtr first_;
  ByteStreamPtr second_;
};

}  // namespace

std::string_view to_string(StorageUseCase u) {
  switch (u) {
    case StorageUseCase::Exports:
      return "exports";
    case StorageUseCase::SnapshotImports:
      return "snapshot_imports";
    case StorageUseCase::Modules:
      return "modules";
    case StorageUseCase::Files:
      return "files";
    case StorageUseCase::SearchIndexes:
      break;
  }
  return "search";
}

ByteStreamPtr stream_of(std::vector<StreamItem> items) {
  return std::make_unique<VectorStream>(std::move(items));
}

ByteStreamPtr chain_streams(ByteStreamPtr first, ByteStreamPtr second) {
  return std::make_unique<ChainStream>(std::move(first), std::move(second));
}

runtime::Future<std::string> StorageGetStream::collect() && {
  std::string out;
  if (content_length > 0) out.reserve(static_cast<size_t>(content_length));
  while (std::optional<StreamItem> item = co_await stream->next()) {
    if (errors::Error* e = std::get_if<errors::Error>(&*item)) throw std::move(*e);
    const Bytes& b = std::get<Bytes>(*item);
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  co_return out;
}

std::string StorageCacheKey::debug_string() const {
  return "StorageCacheKey(" + text::debug_quote(text) + ")";
}

std::string debug_string(const ObjectKey& key) {
  return "ObjectKey(" + text::debug_quote(key.as_str()) + ")";
}

std::string debug_string(const FullyQualifiedObjectKey& key) {
  return "FullyQualifiedObjectKey(" + text::debug_quote(key.as_str()) + ")";
}

runtime::Future<std::optional<std::pair<StorageGetStream, uint64_t>>>
Storage::get_small_range_and_total_size(const FullyQualifiedObjectKey&, uint64_t, uint64_t) {
  throw errors::Error("get_small_range_and_total_size is not offered by this store");
  co_return std::nullopt;
}

namespace {

errors::Error client_token_refusal(std::string_view tag, std::string_view what, errors::Error reason) {
  std::string message = fmt::format("{}: {}", what, reason.display());
  return std::move(reason).context(errors::ErrorMetadata::bad_request(std::string(tag), std::move(message)));
}

}  // namespace

errors::Error invalid_upload_token(errors::Error reason) {
  return client_token_refusal("InvalidUploadToken", "Invalid upload token", std::move(reason));
}

errors::Error invalid_part_token(errors::Error reason) {
  return client_token_refusal("InvalidPartToken", "Invalid part token", std::move(reason));
}

ClientDrivenUploadToken ClientDrivenUpload::to_token() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("objectKey").string(object_key.as_str());
  w.key("filepath");
  bool valid = true;
  for (size_t i = 0; i < filepath.size();) {
    text::DecodedChar c = text::decode_utf8(std::string_view(filepath).substr(i));
    if (!c.valid) {
      valid = false;
      break;
    }
    i += c.length;
  }
  if (valid) {
    w.string(filepath);
  } else {
    w.null();
  }
  w.end_object();
  return ClientDrivenUploadToken{std::move(out)};
}

ClientDrivenUpload ClientDrivenUpload::from_token(const ClientDrivenUploadToken& token) {
  json::Value v = json::parse(token.text);
  const json::Value* key = v.find("objectKey");
  if (key == nullptr) throw errors::Error("missing objectKey");
  if (!key->is_string()) throw errors::Error("objectKey should be str");
  ObjectKey object_key = ObjectKey::try_from(key->as_string());
  const json::Value* path = v.find("filepath");
  if (path == nullptr) throw errors::Error("missing filepath");
  if (!path->is_string()) throw errors::Error("filepath should be str");
  return ClientDrivenUpload{std::move(object_key), path->as_string()};
}

}  // namespace quorva::storage
