#pragma once
// The parts of an S3 multipart upload as this store remembers them, their numbers, the sizes the
// wrapping buffered upload cuts, the part-size histogram, and the text forms that carry a part or
// an upload through a client between the calls of a client-driven upload.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/types/object_key.h"
#include "storage/storage.h"

namespace quorva::aws_s3 {

using common::types::ObjectKey;

// The first part size of an upload: the wrapping buffered upload cuts its first part there.
inline constexpr uint64_t kMinPartSize = 5 * 1024 * 1024;
// The largest part S3 takes.
inline constexpr uint64_t kMaxPartSizeLimit = 5ULL * 1024 * 1024 * 1024;
// The parts `try_write_parallel` keeps in flight.
inline constexpr size_t kMaxParallelParts = 8;
// The checksum text of a part uploaded with checksums switched off.
inline constexpr std::string_view kChecksumDisabled = "disabled";

// The cap up to which a buffered upload's part size grows: the smaller of the knob
// `STORAGE_MAX_INTERMEDIATE_PART_SIZE` and 5 GiB.
uint64_t max_part_size();

// A part number, 1 to 10,000.
class PartNumber {
 public:
  // Fails with "Object part number cannot exceed 10,000 or be 0." for 0 and above 10,000.
  static PartNumber try_from(uint16_t n);
  static constexpr bool is_valid(uint32_t n) { return n >= 1 && n <= kMax; }
  static constexpr uint16_t kMax = 10000;

  uint16_t value() const { return n_; }
  friend auto operator<=>(const PartNumber&, const PartNumber&) = default;

 private:
  explicit PartNumber(uint16_t n) : n_(n) {}
  uint16_t n_;
};

inline constexpr std::string_view kInvalidPartNumber =
    "Object part number cannot exceed 10,000 or be 0.";

// The id S3 gave a multipart upload.
struct UploadId {
  std::string text;
  const std::string& display() const { return text; }
};

// One uploaded part.
struct ObjectPart {
  PartNumber part_number;
  std::string etag;
  // The part's CRC32 checksum as S3 returned it, or "disabled".
  std::string checksum;
  uint64_t size = 0;

  // {"partNumber":n,"etag":...,"checksum":...,"size":n}.
  storage::ClientDrivenUploadPartToken to_token() const;
  // Fails with the JSON reader's error, "missing partNumber" (also for a text that is not a JSON
  // object), "partNumber should be u16", the part number's error, "missing etag", "etag should be
  // str", "missing checksum", "checksum should be str", "missing size" or "size should be u64".
  static ObjectPart from_token(const storage::ClientDrivenUploadPartToken& token);
};

// A client-driven upload of the S3 store: the object's key (without the store's key prefix) and
// the upload's id. Its token is {"objectKey":key,"uploadId":id}.
struct ClientDrivenUpload {
  ObjectKey object_key;
  UploadId upload_id;

  storage::ClientDrivenUploadToken to_token() const;
  // Fails with the JSON reader's error, "missing objectKey" (also for a text that is not a JSON
  // object), "objectKey should be str", the key check's error, "missing uploadId" or "uploadId
  // should be str".
  static ClientDrivenUpload from_token(const storage::ClientDrivenUploadToken& token);
};

// Records one part's byte length in "aws_s3_part_upload_size_bytes".
void log_aws_s3_part_upload_size_bytes(uint64_t size);

}  // namespace quorva::aws_s3
