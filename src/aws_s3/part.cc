#include "aws_s3/part.h"

#include <algorithm>

#include "base/json/json.h"
#include "common/knobs/knobs.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"
#include "storage/client_tokens.h"

namespace quorva::aws_s3 {

namespace {

inline constinit metrics::Lazy<metrics::Histogram> AWS_S3_PART_UPLOAD_SIZE_BYTES{[] {
  return metrics::register_histogram("aws_s3_part_upload_size_bytes",
                                     "The size in bytes of each part of an s3 multi part upload.");
}};

const json::Value& member(const json::Value& v, std::string_view name) {
  const json::Value* m = v.find(name);
  if (m == nullptr) throw errors::Error(fmt::format("missing {}", name));
  return *m;
}

const std::string& string_member(const json::Value& v, std::string_view name) {
  const json::Value& m = member(v, name);
  if (!m.is_string()) throw errors::Error(fmt::format("{} should be str", name));
  return m.as_string();
}

std::optional<uint64_t> unsigned_integer(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.as_number().as_u64();
}

}  // namespace

uint64_t max_part_size() {
  return std::min<uint64_t>(*common::knobs::STORAGE_MAX_INTERMEDIATE_PART_SIZE, kMaxPartSizeLimit);
}

PartNumber PartNumber::try_from(uint16_t n) {
  if (!is_valid(n)) throw errors::Error(std::string(kInvalidPartNumber));
  return PartNumber(n);
}

storage::ClientDrivenUploadPartToken ObjectPart::to_token() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("partNumber").uint64(part_number.value());
  w.key("etag").string(etag);
  w.key("checksum").string(checksum);
  w.key("size").uint64(size);
  w.end_object();
  return storage::ClientDrivenUploadPartToken{std::move(out)};
}

ObjectPart ObjectPart::from_token(const storage::ClientDrivenUploadPartToken& token) {
  return storage::client_token(&storage::invalid_part_token, [&] {
    json::Value v = json::parse(token.text);
    std::optional<uint64_t> number = unsigned_integer(member(v, "partNumber"));
    if (!number.has_value() || *number > 65535) throw errors::Error("partNumber should be u16");
    PartNumber part_number = PartNumber::try_from(static_cast<uint16_t>(*number));
    std::string etag = string_member(v, "etag");
    std::string checksum = string_member(v, "checksum");
    std::optional<uint64_t> size = unsigned_integer(member(v, "size"));
    if (!size.has_value()) throw errors::Error("size should be u64");
    return ObjectPart{part_number, std::move(etag), std::move(checksum), *size};
  });
}

storage::ClientDrivenUploadToken ClientDrivenUpload::to_token() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("objectKey").string(object_key.as_str());
  w.key("uploadId").string(upload_id.text);
  w.end_object();
  return storage::ClientDrivenUploadToken{std::move(out)};
}

ClientDrivenUpload ClientDrivenUpload::from_token(const storage::ClientDrivenUploadToken& token) {
  return storage::client_token(&storage::invalid_upload_token, [&] {
    json::Value v = json::parse(token.text);
    ObjectKey key = ObjectKey::try_from(string_member(v, "objectKey"));
    std::string upload_id = string_member(v, "uploadId");
    return ClientDrivenUpload{std::move(key), UploadId{std::move(upload_id)}};
  });
}

void log_aws_s3_part_upload_size_bytes(uint64_t size) {
  metrics::log_distribution(*AWS_S3_PART_UPLOAD_SIZE_BYTES, static_cast<double>(size));
}

}  // namespace quorva::aws_s3
