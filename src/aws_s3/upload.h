#pragma once
// One open S3 multipart upload. Every chunk it is given becomes exactly one part: numbered in the
// order the chunks arrive, uploaded one at a time (`write`) or up to 8 at a time
// (`try_write_parallel`), and listed at completion in ascending order of part number. It does not
// cut chunks itself: `S3Storage::start_upload` wraps it in a `BufferedUpload` set up with S3's
// part sizes.
//
// An upload dropped before it was completed or aborted (also after a failed `complete` or
// `abort`) aborts its multipart upload on a detached task, "abort_multipart_upload", that owns
// copies of all it needs and may outlive the upload and its store. The client-driven uploads
// build short-lived uploads with that abort switched off.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aws_s3/part.h"
#include "aws_utils/s3_client.h"
#include "common/runtime/runtime.h"
#include "storage/storage.h"

namespace quorva::aws_s3 {

using aws_utils::S3ClientPtr;
using Bytes = storage::Bytes;

// One prepared UploadPart request with its number. Only `S3Upload::start_write` makes one.
class UploadPart {
 public:
  PartNumber part_number() const { return part_number_; }
  // Sends the request once and builds the part from the answer: the CRC32 checksum must be
  // there unless checksums are off ("Object part missing hash! Expected crc32"), the ETag always
  // ("Object part missing etag").
  runtime::Future<ObjectPart> upload(uint64_t size) &&;

 private:
  friend class S3Upload;
  UploadPart(S3ClientPtr client, aws_utils::UploadPartInput request, PartNumber n)
      : client_(std::move(client)), request_(std::move(request)), part_number_(n) {}
  S3ClientPtr client_;
  aws_utils::UploadPartInput request_;
  PartNumber part_number_;
};

class S3Upload final : public storage::Upload {
 public:
  // A new upload's record; sends nothing. Its first part is number 1 and it aborts on drop.
  S3Upload(S3ClientPtr client, std::string bucket, UploadId upload_id, ObjectKey key,
           std::string s3_key, runtime::RuntimePtr runtime);
  // An upload resumed from a client-driven token: the given parts and next number, and no abort
  // on drop.
  static std::unique_ptr<S3Upload> resume(S3ClientPtr client, std::string bucket,
                                          UploadId upload_id, ObjectKey key, std::string s3_key,
                                          std::vector<ObjectPart> parts,
                                          PartNumber next_part_number, runtime::RuntimePtr runtime);
  ~S3Upload() override;
  S3Upload(const S3Upload&) = delete;
  S3Upload& operator=(const S3Upload&) = delete;

  runtime::Future<void> write(Bytes part) override;
  // At most 8 parts in flight, driven by the calling task. At the first failure the parts still
  // in flight are cancelled and none of this call's parts is kept; their numbers stay used.
  runtime::Future<void> try_write_parallel(storage::ByteStream& parts) override;
  runtime::Future<void> abort() override;
  // The key without the store's prefix.
  runtime::Future<ObjectKey> complete() override;

  // Numbers and prepares one part, sending nothing: fails with "Object part number cannot exceed
  // 10,000 or be 0." when its successor would not be a valid number (so an upload holds at most
  // 9,999 parts); otherwise the part's length is counted in "aws_s3_part_upload_size_bytes".
  UploadPart start_write(Bytes chunk);

  const std::vector<ObjectPart>& parts() const { return parts_; }
  // Sends one AbortMultipartUpload.
  static runtime::Future<void> abort_request(S3ClientPtr client, std::string bucket,
                                             std::string s3_key, std::string upload_id);

 private:
  S3ClientPtr client_;
  std::string bucket_;
  UploadId upload_id_;
  ObjectKey key_;
  std::string s3_key_;
  std::vector<ObjectPart> parts_;
  PartNumber next_part_number_;
  bool abort_on_drop_ = true;
  runtime::RuntimePtr runtime_;
};

}  // namespace quorva::aws_s3
