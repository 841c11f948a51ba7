#pragma once
// A store that passes every operation to another; tests derive from it and override what they
// need to disturb or observe.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/buffered_upload.h"
#include "storage/storage.h"

namespace quorva::storage::testing {

// Every operation passed to `inner`; tests override what they need to disturb.
class ForwardingStore : public Storage {
 public:
  explicit ForwardingStore(StoragePtr inner) : inner_(std::move(inner)) {}

  std::string debug_string() const override { return "Forwarding(" + inner_->debug_string() + ")"; }
  runtime::Future<BufferedUpload> start_upload() override { return inner_->start_upload(); }
  runtime::Future<ClientDrivenUploadToken> start_client_driven_upload() override {
    return inner_->start_client_driven_upload();
  }
  runtime::Future<ClientDrivenUploadPartToken> upload_part(const ClientDrivenUploadToken& t,
                                                           uint16_t n, Bytes p) override {
    return inner_->upload_part(t, n, std::move(p));
  }
  runtime::Future<ObjectKey> finish_client_driven_upload(
      const ClientDrivenUploadToken& t, std::vector<ClientDrivenUploadPartToken> p) override {
    return inner_->finish_client_driven_upload(t, std::move(p));
  }
  runtime::Future<std::string> signed_url(ObjectKey k, runtime::Duration l) override {
    return inner_->signed_url(std::move(k), l);
  }
  runtime::Future<std::pair<ObjectKey, std::string>> presigned_upload_url(
      runtime::Duration l) override {
    return inner_->presigned_upload_url(l);
  }
  runtime::Future<std::optional<ObjectAttributes>> get_object_attributes(
      const ObjectKey& k) override {
    return inner_->get_object_attributes(k);
  }
  runtime::Future<std::optional<ObjectAttributes>> get_fq_object_attributes(
      const FullyQualifiedObjectKey& k) override {
    return inner_->get_fq_object_attributes(k);
  }
  runtime::Future<StorageGetStream> get_small_range(const FullyQualifiedObjectKey& k,
                                                    uint64_t start, uint64_t end) override {
    return inner_->get_small_range(k, start, end);
  }
  // Not offered, so that every read goes through `get_small_range`.
  bool offers_small_range_and_total_size() const override { return false; }
  StorageTypeProto storage_type_proto() const override { return inner_->storage_type_proto(); }
  StorageCacheKey cache_key(const ObjectKey& k) const override { return inner_->cache_key(k); }
  FullyQualifiedObjectKey fully_qualified_key(const ObjectKey& k) const override {
    return inner_->fully_qualified_key(k);
  }
  ObjectKey test_only_decompose_fully_qualified_key(
      const FullyQualifiedObjectKey& k) const override {
    return inner_->test_only_decompose_fully_qualified_key(k);
  }
  runtime::Future<void> delete_object(const ObjectKey& k) override {
    return inner_->delete_object(k);
  }
  runtime::Future<void> put_object(ObjectKey k, Bytes b) override {
    return inner_->put_object(std::move(k), std::move(b));
  }
  runtime::Future<std::vector<ObjectListing>> list_objects(std::string p) override {
    return inner_->list_objects(std::move(p));
  }

 protected:
  StoragePtr inner_;
};

}  // namespace quorva::storage::testing
