#include "aws_s3/upload.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <variant>

#include "aws_utils/config.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"

namespace quorva::aws_s3 {

namespace asio = boost::asio;
using common::tracing::Span;

constexpr std::string_view kLogTarget = "aws_s3::upload";

namespace {

using PartOutcome = std::variant<ObjectPart, errors::Error>;

// One part of a parallel write, self-contained so that it may outlive the call that started it:
// it sends exactly one outcome.
runtime::Future<void> upload_one(UploadPart part, uint64_t size,
                                 runtime::BoundedSender<PartOutcome> done) {
  std::optional<PartOutcome> outcome;
  try {
    ObjectPart uploaded = co_await std::move(part).upload(size);
    outcome.emplace(std::move(uploaded));
  } catch (errors::Error& e) {
    outcome.emplace(std::move(e));
  } catch (const std::exception& e) {
    outcome.emplace(errors::Error(e.what()));
  }
  (void)done.try_send(*outcome);
}

// Whether handlers given to `ex` will still run: a stopped io_context (the runtime's executor at
// shutdown) only ever destroys them.
bool runs_new_tasks(const asio::any_io_executor& ex) {
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io == nullptr || !io->context().stopped();
}

runtime::Future<void> background_abort(S3ClientPtr client, std::string bucket, std::string s3_key,
                                       std::string upload_id) {
  std::optional<errors::Error> failure;
  try {
    co_await S3Upload::abort_request(std::move(client), std::move(bucket), std::move(s3_key),
                                     std::move(upload_id));
  } catch (errors::Error& e) {
    failure.emplace(std::move(e));
  } catch (const std::exception& e) {
    failure.emplace(errors::Error(e.what()));
  }
  if (failure.has_value()) {
    failure->context("Couldn't async abort multipart upload");
    (void)co_await errors::report_error(*failure);
  }
}

}  // namespace

runtime::Future<ObjectPart> UploadPart::upload(uint64_t size) && {
  const bool checksums = request_.checksum_algorithm.has_value();
  aws_utils::UploadPartOutput out = co_await client_->upload_part(std::move(request_));
  std::string checksum;
  if (!checksums) {
    checksum = std::string(kChecksumDisabled);
  } else if (out.checksum_crc32.has_value()) {
    checksum = std::move(*out.checksum_crc32);
  } else {
    throw errors::Error("Object part missing hash! Expected crc32");
  }
  if (!out.etag.has_value()) throw errors::Error("Object part missing etag");
  co_return ObjectPart{part_number_, std::move(*out.etag), std::move(checksum), size};
}

S3Upload::S3Upload(S3ClientPtr client, std::string bucket, UploadId upload_id, ObjectKey key,
                   std::string s3_key, runtime::RuntimePtr runtime)
    : client_(std::move(client)),
      bucket_(std::move(bucket)),
      upload_id_(std::move(upload_id)),
      key_(std::move(key)),
      s3_key_(std::move(s3_key)),
      next_part_number_(PartNumber::try_from(1)),
      runtime_(std::move(runtime)) {}

std::unique_ptr<S3Upload> S3Upload::resume(S3ClientPtr client, std::string bucket,
                                           UploadId upload_id, ObjectKey key, std::string s3_key,
                                           std::vector<ObjectPart> parts,
                                           PartNumber next_part_number,
                                           runtime::RuntimePtr runtime) {
  auto up = std::make_unique<S3Upload>(std::move(client), std::move(bucket), std::move(upload_id),
                                       std::move(key), std::move(s3_key), std::move(runtime));
  up->parts_ = std::move(parts);
  up->next_part_number_ = next_part_number;
  up->abort_on_drop_ = false;
  return up;
}

S3Upload::~S3Upload() {
  if (!abort_on_drop_) return;
  // A runtime that is shutting down runs no new task, or refuses to start one: the multipart
  // upload then stays open until the bucket's rule for incomplete uploads removes it. Nothing may
  // leave a destructor.
  std::string refused;
  try {
    if (runs_new_tasks(runtime_->executor())) {
      runtime_->spawn_background(runtime::task_names::kAbortMultipartUpload,
                                 background_abort(client_, bucket_, s3_key_, upload_id_.text));
      return;
    }
    refused = "the runtime is shutting down";
  } catch (...) {
    refused = errors::current_exception_as_error().chain();
  }
  try {
    log::warn(kLogTarget, "Couldn't async abort multipart upload {} of {}: {}", upload_id_.text,
              s3_key_, refused);
  } catch (...) {
  }
}

UploadPart S3Upload::start_write(Bytes chunk) {
  const PartNumber n = next_part_number_;
  if (!PartNumber::is_valid(static_cast<uint32_t>(n.value()) + 1)) {
    throw errors::Error(std::string(kInvalidPartNumber));
  }
  next_part_number_ = PartNumber::try_from(static_cast<uint16_t>(n.value() + 1));
  log_aws_s3_part_upload_size_bytes(chunk.size());
  aws_utils::UploadPartInput request;
  request.bucket = bucket_;
  request.key = s3_key_;
  request.upload_id = upload_id_.text;
  request.part_number = n.value();
  request.body = std::move(chunk);
  if (!aws_utils::are_checksums_disabled()) request.checksum_algorithm = "CRC32";
  return UploadPart(client_, std::move(request), n);
}

runtime::Future<void> S3Upload::write(Bytes chunk) {
  const uint64_t size = chunk.size();
  UploadPart part = start_write(std::move(chunk));
  ObjectPart uploaded = co_await std::move(part).upload(size);
  parts_.push_back(std::move(uploaded));
}

runtime::Future<void> S3Upload::try_write_parallel(storage::ByteStream& stream) {
  Span span = Span::enter_with_local_parent("aws_s3::upload::S3Upload::try_write_parallel");
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = runtime::bounded_channel<PartOutcome>(kMaxParallelParts);
  std::optional<runtime::BoundedSender<PartOutcome>> sender(std::move(tx));
  // The completion handlers own the signals, so a signal outlives the part bound to its slot even
  // when this call is itself cancelled and returns first.
  auto signals = std::make_shared<std::deque<asio::cancellation_signal>>();
  std::vector<ObjectPart> collected;
  std::optional<errors::Error> failure;
  size_t in_flight = 0;
  bool stream_done = false;
  for (;;) {
    while (!failure.has_value() && !stream_done && in_flight < kMaxParallelParts) {
      std::optional<storage::StreamItem> item = co_await stream.next();
      if (!item.has_value()) {
        stream_done = true;
        break;
      }
      if (errors::Error* e = std::get_if<errors::Error>(&*item)) {
        failure.emplace(std::move(*e));
        break;
      }
      Bytes& chunk = std::get<Bytes>(*item);
      const uint64_t size = chunk.size();
      try {
        UploadPart part = start_write(std::move(chunk));
        asio::cancellation_signal& signal = signals->emplace_back();
        asio::co_spawn(ex, upload_one(std::move(part), size, *sender),
                       asio::bind_cancellation_slot(
                           signal.slot(), [keep = signals](const std::exception_ptr&) {}));
        ++in_flight;
      } catch (errors::Error& e) {
        failure.emplace(std::move(e));
      }
    }
    if (failure.has_value() || (stream_done && in_flight == 0)) break;
    std::optional<PartOutcome> outcome = co_await rx.recv();
    if (!outcome.has_value()) break;
    --in_flight;
    if (errors::Error* e = std::get_if<errors::Error>(&*outcome)) {
      failure.emplace(std::move(*e));
    } else {
      collected.push_back(std::get<ObjectPart>(std::move(*outcome)));
    }
  }
  if (failure.has_value()) {
    // The parts still in flight are cancelled and waited for; none of this call's parts is kept.
    for (asio::cancellation_signal& signal : *signals) signal.emit(asio::cancellation_type::all);
    sender.reset();
    while (in_flight > 0) {
      std::optional<PartOutcome> outcome = co_await rx.recv();
      if (!outcome.has_value()) break;
      --in_flight;
    }
    throw std::move(*failure);
  }
  for (ObjectPart& p : collected) parts_.push_back(std::move(p));
}

runtime::Future<void> S3Upload::abort_request(S3ClientPtr client, std::string bucket,
                                              std::string s3_key, std::string upload_id) {
  aws_utils::AbortMultipartUploadInput input{std::move(bucket), std::move(s3_key),
                                             std::move(upload_id)};
  co_await client->abort_multipart_upload(std::move(input));
}

runtime::Future<void> S3Upload::abort() {
  co_await abort_request(client_, bucket_, s3_key_, upload_id_.text);
  abort_on_drop_ = false;
}

runtime::Future<ObjectKey> S3Upload::complete() {
  Span span = Span::enter_with_local_parent("aws_s3::upload::S3Upload::complete");
  ObjectKey key = key_;
  const bool checksums = !aws_utils::are_checksums_disabled();
  std::vector<aws_utils::CompletedPart> entries;
  entries.reserve(parts_.size());
  for (const ObjectPart& p : parts_) {
    aws_utils::CompletedPart entry;
    entry.part_number = p.part_number.value();
    entry.etag = p.etag;
    if (checksums) entry.checksum_crc32 = p.checksum;
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const aws_utils::CompletedPart& a, const aws_utils::CompletedPart& b) {
                     return a.part_number < b.part_number;
                   });
  aws_utils::CompleteMultipartUploadInput input{bucket_, s3_key_, upload_id_.text,
                                                std::move(entries)};
  (void)co_await client_->complete_multipart_upload(std::move(input));
  abort_on_drop_ = false;
  co_return key;
}

}  // namespace quorva::aws_s3
