#include "aws_s3/storage.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <charconv>

#include "aws_utils/config.h"
#include "base/text/quote.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"

namespace quorva::aws_s3 {

using common::tracing::Span;
using storage::ClientDrivenUploadPartToken;
using storage::ClientDrivenUploadToken;

namespace {

inline constinit metrics::Lazy<metrics::HistogramVec> SIGN_URL_SECONDS{[] {
  return metrics::register_histogram_vec("sign_url_seconds", "Time to fetch a presigned S3 link",
                                         {std::string(metrics::kStatusLabel)});
}};

metrics::StatusTimer sign_url_timer() { return metrics::StatusTimer(*SIGN_URL_SECONDS); }

std::optional<std::string> sse() {
  if (aws_utils::is_sse_disabled()) return std::nullopt;
  return "AES256";
}

std::optional<std::string> checksum_algorithm() {
  if (aws_utils::are_checksums_disabled()) return std::nullopt;
  return "CRC32";
}

// Opens a multipart upload of `s3_key` as every write of this store does.
runtime::Future<UploadId> create_upload(aws_utils::S3Client& client, std::string bucket,
                                        std::string s3_key) {
  aws_utils::CreateMultipartUploadInput input{std::move(bucket), std::move(s3_key), sse(),
                                              checksum_algorithm()};
  std::optional<errors::Error> failure;
  aws_utils::CreateMultipartUploadOutput out;
  try {
    out = co_await client.create_multipart_upload(std::move(input));
  } catch (errors::Error& e) {
    failure.emplace(std::move(e));
  }
  if (failure.has_value()) throw std::move(failure->context("Failed to create multipart upload"));
  if (!out.upload_id.has_value()) throw errors::Error("Multipart upload is missing an upload_id.");
  co_return UploadId{std::move(*out.upload_id)};
}

std::string debug_option(const std::optional<std::string>& s) {
  if (!s.has_value()) return "None";
  return "Some(" + text::debug_quote(*s) + ")";
}

}  // namespace

std::pair<std::string, std::string> split_fully_qualified_key(const FullyQualifiedObjectKey& key) {
  const std::string& text = key.as_str();
  const size_t slash = text.find('/');
  if (slash == std::string::npos) {
    throw errors::Error(
        fmt::format("Invalid fully qualified S3 key {}", storage::debug_string(key)));
  }
  return {text.substr(0, slash), text.substr(slash + 1)};
}

uint64_t total_size_from_content_range(const std::optional<std::string>& content_range) {
  auto invalid = [&] {
    return errors::Error(fmt::format(
        "invalid Content-Range header: {}. If your S3-compatible storage provider doesn't return "
        "this header, set AWS_S3_DISABLE_RANGE_PREFETCH=true",
        debug_option(content_range)));
  };
  if (!content_range.has_value()) throw invalid();
  std::string_view text = *content_range;
  if (text.size() < 6 || !text.starts_with("bytes ")) throw invalid();
  std::string_view rest = text.substr(6);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) throw invalid();
  std::string_view total = rest.substr(slash + 1);
  if (total.starts_with('+')) total.remove_prefix(1);
  if (total.empty()) throw invalid();
  uint64_t size = 0;
  auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), size);
  if (ec != std::errc() || end != total.data() + total.size()) throw invalid();
  return size;
}

runtime::Future<std::shared_ptr<S3Storage>> S3Storage::new_with_prefix(
    std::string bucket, std::string key_prefix, runtime::RuntimePtr runtime) {
  std::shared_ptr<aws_utils::S3Client> client = co_await aws_utils::s3_client();
  co_return std::make_shared<S3Storage>(std::move(runtime), std::move(bucket),
                                        std::move(key_prefix), std::move(client));
}

S3Storage::S3Storage(runtime::RuntimePtr runtime, std::string bucket, std::string key_prefix,
                     S3ClientPtr client)
    : runtime_(std::move(runtime)),
      bucket_(std::move(bucket)),
      key_prefix_(std::move(key_prefix)),
      client_(std::move(client)) {}

std::string S3Storage::debug_string() const {
  return fmt::format("S3Storage {{ bucket: {}, key_prefix: {} }}", text::debug_quote(bucket_),
                     text::debug_quote(key_prefix_));
}

ObjectKey S3Storage::new_key() const {
  return ObjectKey::try_from(runtime::format_uuid(runtime_->new_uuid_v4()));
}

runtime::Future<storage::BufferedUpload> S3Storage::start_upload() {
  Span span = Span::enter_with_local_parent("aws_s3::storage::S3Storage::start_upload");
  ObjectKey key = new_key();
  std::unique_ptr<S3Upload> upload = co_await start_upload_with_key(std::move(key));
  co_return storage::BufferedUpload(std::move(upload), kMinPartSize, max_part_size());
}

runtime::Future<std::unique_ptr<S3Upload>> S3Storage::start_upload_with_key(ObjectKey key) {
  std::string s3 = s3_key(key);
  UploadId id = co_await create_upload(*client_, bucket_, s3);
  co_return std::make_unique<S3Upload>(client_, bucket_, std::move(id), std::move(key),
                                       std::move(s3), runtime_);
}

runtime::Future<ClientDrivenUploadToken> S3Storage::start_client_driven_upload() {
  ObjectKey key = new_key();
  std::string s3 = s3_key(key);
  UploadId id = co_await create_upload(*client_, bucket_, std::move(s3));
  co_return ClientDrivenUpload{std::move(key), std::move(id)}.to_token();
}

runtime::Future<ClientDrivenUploadPartToken> S3Storage::upload_part(
    const ClientDrivenUploadToken& token, uint16_t part_number, Bytes part) {
  ClientDrivenUpload upload = ClientDrivenUpload::from_token(token);
  std::string s3 = s3_key(upload.object_key);
  // The client's number: 1 to 9999 (the number after it must be a part number too), 0 and the
  // rest refused as the client's fault.
  if (!PartNumber::is_valid(part_number) ||
      !PartNumber::is_valid(static_cast<uint32_t>(part_number) + 1)) {
    throw errors::into_error(
        errors::ErrorMetadata::bad_request("Invalid part number", std::string(kInvalidPartNumber)));
  }
  const PartNumber number = PartNumber::try_from(part_number);
  std::unique_ptr<S3Upload> writer =
      S3Upload::resume(client_, bucket_, std::move(upload.upload_id), std::move(upload.object_key),
                       std::move(s3), {}, number, runtime_);
  co_await writer->write(std::move(part));
  if (writer->parts().empty()) throw errors::Error("should have written part");
  co_return writer->parts().back().to_token();
}

runtime::Future<ObjectKey> S3Storage::finish_client_driven_upload(
    const ClientDrivenUploadToken& token, std::vector<ClientDrivenUploadPartToken> part_tokens) {
  if (part_tokens.empty()) {
    // No parts: the object is one empty part 1.
    Bytes empty;
    ClientDrivenUploadPartToken only = co_await upload_part(token, 1, std::move(empty));
    part_tokens.push_back(std::move(only));
  }
  ClientDrivenUpload upload = ClientDrivenUpload::from_token(token);
  std::string s3 = s3_key(upload.object_key);
  std::vector<ObjectPart> parts;
  parts.reserve(part_tokens.size());
  for (const ClientDrivenUploadPartToken& t : part_tokens)
    parts.push_back(ObjectPart::from_token(t));
  std::unique_ptr<S3Upload> writer =
      S3Upload::resume(client_, bucket_, std::move(upload.upload_id), std::move(upload.object_key),
                       std::move(s3), std::move(parts), PartNumber::try_from(1), runtime_);
  co_return co_await writer->complete();
}

runtime::Future<std::string> S3Storage::signed_url(ObjectKey key, runtime::Duration lifetime) {
  metrics::StatusTimer timer = sign_url_timer();
  std::string url = co_await client_->presign_get_object(bucket_, s3_key(key), lifetime);
  timer.finish();
  co_return url;
}

runtime::Future<std::pair<ObjectKey, std::string>> S3Storage::presigned_upload_url(
    runtime::Duration lifetime) {
  ObjectKey key = new_key();
  std::string url = co_await client_->presign_put_object(bucket_, s3_key(key), lifetime);
  co_return std::make_pair(std::move(key), std::move(url));
}

runtime::Future<std::optional<ObjectAttributes>> S3Storage::get_object_attributes(
    const ObjectKey& key) {
  FullyQualifiedObjectKey fq = fully_qualified_key(key);
  co_return co_await get_fq_object_attributes(fq);
}

runtime::Future<std::optional<ObjectAttributes>> S3Storage::get_fq_object_attributes(
    const FullyQualifiedObjectKey& key) {
  auto [bucket, s3] = split_fully_qualified_key(key);
  aws_utils::HeadObjectInput input{std::move(bucket), std::move(s3)};
  std::optional<errors::Error> failure;
  aws_utils::HeadObjectOutput out;
  try {
    out = co_await client_->head_object(std::move(input));
  } catch (errors::Error& e) {
    failure.emplace(std::move(e));
  }
  if (failure.has_value()) {
    if (aws_utils::s3_error_code(*failure) == "NotFound") co_return std::nullopt;
    throw std::move(*failure);
  }
  if (!out.content_length.has_value()) throw errors::Error("Object is missing size");
  co_return ObjectAttributes{static_cast<uint64_t>(*out.content_length)};
}

runtime::Future<std::optional<S3Storage::RangeRead>> S3Storage::get_small_range_internal(
    const FullyQualifiedObjectKey& key, uint64_t start, uint64_t end) {
  auto [bucket, s3] = split_fully_qualified_key(key);
  if (!(start < end)) {
    throw errors::Error(fmt::format(
        "Condition failed: `bytes_range.start < bytes_range.end` ({} vs {})", start, end));
  }
  aws_utils::GetObjectInput input{std::move(bucket), std::move(s3),
                                  fmt::format("bytes={}-{}", start, end - 1)};
  std::optional<errors::Error> failure;
  aws_utils::GetObjectOutput out;
  try {
    out = co_await client_->get_object(std::move(input));
  } catch (errors::Error& e) {
    failure.emplace(std::move(e));
  }
  if (failure.has_value()) {
    std::optional<std::string> code = aws_utils::s3_error_code(*failure);
    if (code == "NoSuchKey") co_return std::nullopt;
    if (code == "InvalidRange") throw errors::Error(storage::InvalidGetRangeError());
    throw std::move(*failure);
  }
  if (!out.content_length.has_value()) throw errors::Error("Missing content length for object");
  RangeRead read;
  read.stream.content_length = *out.content_length;
  read.stream.stream = std::move(out.body);
  read.content_range = std::move(out.content_range);
  co_return read;
}

runtime::Future<StorageGetStream> S3Storage::get_small_range(const FullyQualifiedObjectKey& key,
                                                             uint64_t start, uint64_t end) {
  if (start >= end) co_return StorageGetStream{0, storage::stream_of({})};
  std::optional<RangeRead> read = co_await get_small_range_internal(key, start, end);
  if (!read.has_value()) throw errors::Error("No such key");
  co_return std::move(read->stream);
}

bool S3Storage::offers_small_range_and_total_size() const {
  return !aws_utils::is_range_prefetch_disabled();
}

runtime::Future<std::optional<std::pair<StorageGetStream, uint64_t>>>
S3Storage::get_small_range_and_total_size(const FullyQualifiedObjectKey& key, uint64_t start,
                                          uint64_t end) {
  if (!offers_small_range_and_total_size()) {
    throw errors::Error("get_small_range_and_total_size is not offered by this store");
  }
  std::optional<RangeRead> read = co_await get_small_range_internal(key, start, end);
  if (!read.has_value()) co_return std::nullopt;
  // On a bad header the stream is dropped with the read.
  const uint64_t total = total_size_from_content_range(read->content_range);
  co_return std::make_pair(std::move(read->stream), total);
}

storage::StorageTypeProto S3Storage::storage_type_proto() const {
  return storage::StorageTypeProto{storage::StorageTypeProto::S3{key_prefix_, bucket_}};
}

storage::StorageCacheKey S3Storage::cache_key(const ObjectKey& key) const {
  return storage::StorageCacheKey{s3_key(key)};
}

FullyQualifiedObjectKey S3Storage::fully_qualified_key(const ObjectKey& key) const {
  return FullyQualifiedObjectKey(fmt::format("{}/{}{}", bucket_, key_prefix_, key.as_str()));
}

ObjectKey S3Storage::test_only_decompose_fully_qualified_key(
    const FullyQualifiedObjectKey& key) const {
  const std::string head = bucket_ + "/" + key_prefix_;
  if (!key.as_str().starts_with(head)) {
    throw errors::Error(
        fmt::format("{} is not a key of {}", storage::debug_string(key), debug_string()));
  }
  return ObjectKey::try_from(std::string_view(key.as_str()).substr(head.size()));
}

runtime::Future<void> S3Storage::delete_object(const ObjectKey& key) {
  aws_utils::DeleteObjectInput input{bucket_, s3_key(key)};
  std::optional<errors::Error> failure;
  try {
    co_await client_->delete_object(std::move(input));
  } catch (errors::Error& e) {
    failure.emplace(std::move(e));
  }
  if (failure.has_value()) {
    throw std::move(
        failure->context(fmt::format("Failed to delete object {}", storage::debug_string(key))));
  }
}

runtime::Future<void> S3Storage::put_object(ObjectKey key, Bytes bytes) {
  // A failure drops the upload, which then aborts itself in the background.
  std::unique_ptr<S3Upload> upload = co_await start_upload_with_key(std::move(key));
  co_await upload->write(std::move(bytes));
  (void)co_await upload->complete();
}

runtime::Future<std::vector<ObjectListing>> S3Storage::list_objects(std::string prefix) {
  const std::string listing_prefix = key_prefix_ + prefix;
  std::vector<ObjectListing> out;
  std::optional<std::string> token;
  for (;;) {
    aws_utils::ListObjectsV2Input input;
    input.bucket = bucket_;
    input.prefix = listing_prefix;
    input.continuation_token = token;
    std::optional<errors::Error> failure;
    aws_utils::ListObjectsV2Output page;
    try {
      page = co_await client_->list_objects_v2(std::move(input));
    } catch (errors::Error& e) {
      failure.emplace(std::move(e));
    }
    if (failure.has_value()) {
      throw std::move(failure->context(
          fmt::format("Failed to list objects with prefix {}", text::debug_quote(prefix))));
    }
    for (aws_utils::ListedObject& object : page.contents) {
      if (!object.key.has_value()) continue;
      const std::string& s3 = *object.key;
      if (!s3.starts_with(key_prefix_)) {
        throw errors::Error(fmt::format("S3 key {} missing storage prefix", text::debug_quote(s3)));
      }
      ObjectKey key = ObjectKey::try_from(std::string_view(s3).substr(key_prefix_.size()));
      if (!object.last_modified.has_value()) throw errors::Error("S3 object missing last_modified");
      runtime::SystemTime modified;
      try {
        modified = aws_utils::parse_s3_timestamp(*object.last_modified);
      } catch (errors::Error& e) {
        throw std::move(e.context("S3 last_modified isn't valid SystemTime"));
      }
      out.push_back(ObjectListing{std::move(key), modified});
    }
    if (!page.is_truncated || !page.next_continuation_token.has_value()) break;
    token = std::move(page.next_continuation_token);
  }
  co_return out;
}

}  // namespace quorva::aws_s3
