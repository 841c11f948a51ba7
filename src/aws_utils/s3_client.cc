#include "aws_utils/s3_client.h"

namespace quorva::aws_utils {

namespace {
[[noreturn]] void not_built(const char* what) {
  throw errors::Error(std::string(what) + " is not built yet");
}
}  // namespace

std::string S3ServiceError::display() const { not_built("S3ServiceError::display"); }
std::optional<std::string> s3_error_code(const errors::Error& e) {
  if (const auto* s = e.find<S3ServiceError>()) return s->code();
  return std::nullopt;
}
runtime::SystemTime parse_s3_timestamp(std::string_view) { not_built("parse_s3_timestamp"); }
std::string crc32_base64(std::span<const uint8_t>) { not_built("crc32_base64"); }

S3Client::S3Client(S3ClientConfig config) : config_(std::move(config)) {}

runtime::Future<S3Response> S3Client::send(S3Request, bool) {
  not_built("S3Client::send");
  co_return S3Response{};
}
runtime::Future<std::string> S3Client::presign(S3Request, runtime::Duration) {
  not_built("S3Client::presign");
  co_return std::string();
}
runtime::Future<CreateMultipartUploadOutput> S3Client::create_multipart_upload(
    CreateMultipartUploadInput) {
  not_built("S3Client::create_multipart_upload");
  co_return CreateMultipartUploadOutput{};
}
runtime::Future<UploadPartOutput> S3Client::upload_part(UploadPartInput) {
  not_built("S3Client::upload_part");
  co_return UploadPartOutput{};
}
runtime::Future<CompleteMultipartUploadOutput> S3Client::complete_multipart_upload(
    CompleteMultipartUploadInput) {
  not_built("S3Client::complete_multipart_upload");
  co_return CompleteMultipartUploadOutput{};
}
runtime::Future<void> S3Client::abort_multipart_upload(AbortMultipartUploadInput) {
  not_built("S3Client::abort_multipart_upload");
  co_return;
}
runtime::Future<GetObjectOutput> S3Client::get_object(GetObjectInput) {
  not_built("S3Client::get_object");
  co_return GetObjectOutput{};
}
runtime::Future<HeadObjectOutput> S3Client::head_object(HeadObjectInput) {
  not_built("S3Client::head_object");
  co_return HeadObjectOutput{};
}
runtime::Future<void> S3Client::delete_object(DeleteObjectInput) {
  not_built("S3Client::delete_object");
  co_return;
}
runtime::Future<PutObjectOutput> S3Client::put_object(PutObjectInput) {
  not_built("S3Client::put_object");
  co_return PutObjectOutput{};
}
runtime::Future<ListObjectsV2Output> S3Client::list_objects_v2(ListObjectsV2Input) {
  not_built("S3Client::list_objects_v2");
  co_return ListObjectsV2Output{};
}
runtime::Future<std::string> S3Client::presign_get_object(std::string, std::string,
                                                          runtime::Duration) {
  not_built("S3Client::presign_get_object");
  co_return std::string();
}
runtime::Future<std::string> S3Client::presign_put_object(std::string, std::string,
                                                          runtime::Duration) {
  not_built("S3Client::presign_put_object");
  co_return std::string();
}
runtime::Future<std::string> S3Client::presign_upload_part(std::string, std::string, std::string,
                                                           uint32_t, runtime::Duration) {
  not_built("S3Client::presign_upload_part");
  co_return std::string();
}

}  // namespace quorva::aws_utils
