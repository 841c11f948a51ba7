// g++ 12 pairs the coroutine frames' allocation and deallocation wrongly in this warning.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The bodies of the op tasks: fetch, sleep, storage store and get, form parsing.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding/decode_text.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/mime/mime.h"
#include "base/multipart/multipart.h"
#include "base/url/origin.h"
#include "common/runtime/local_task_set.h"
#include "errors/error_metadata.h"
#include "file_storage/transactional_file_storage.h"
#include "isolate/environment/action/task_executor.h"
#include "isolate/environment/action/task_streams.h"
#include "isolate/environment/helpers/syscall_errors.h"
#include "isolate/host_errors.h"
#include "isolate/http_values.h"
#include "isolate/metrics.h"
#include "model/file_storage/types.h"

namespace quorva::isolate::action {

namespace {

constexpr std::string_view kTarget = "isolate::action";

// The whole body of a parsed form; there is no limit per entry.
constexpr uint64_t kMaxMultipartBytes = 20 * 1024 * 1024;
// How often a due sleep behind an earlier one asks again.
constexpr std::chrono::milliseconds kBlockedSleepPoll{5};

using errors::ErrorMetadata;

errors::Error bad_request(std::string_view tag, std::string message) {
  return errors::Error(ErrorMetadata::bad_request(std::string(tag), std::move(message)));
}

errors::Error abort_error() {
  return errors::Error(JsException::dom_exception("The signal has been aborted", "AbortError"));
}

// ---- fetch

// Ends the request once the script's abort stream yields or ends.
runtime::Future<void> watch_abort(HostStreamReceiver signal, common::http::AbortSignal abort) {
  (void)co_await signal.recv();
  abort.abort();
}

struct FetchLog {
  std::string origin;
  bool failed = true;
  std::optional<uint64_t> response_bytes;
  runtime::Duration initial_response_time{0};
  uint64_t request_bytes = 0;
};

// ---- form parsing

errors::Error map_multipart_error(const multipart::Error& e) {
  if (e.is_user_error()) {
    return bad_request("InvalidMultiPartForm",
                       fmt::format("invalid multi-part form: '{}'", e.message));
  }
  return errors::Error(e.message);
}

// The text of a text entry: its bytes decoded by the charset of its content type (UTF-8 when
// it has none), a byte-order mark deciding first.
std::string entry_text(const std::string& bytes, const std::optional<std::string>& content_type) {
  std::string charset = "utf-8";
  if (content_type) {
    if (auto type = mime::parse_media_type(*content_type)) {
      if (const std::string* c = type->parameter("charset")) charset = *c;
    }
  }
  return encoding::decode_text(bytes, charset);
}

// ---- storage store

// Rust-style integer parse messages, the ones clients of this API have always seen.
uint64_t parse_content_length(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (text.empty()) {
    throw bad_request("InvalidContentLengthHeader", "cannot parse integer from empty string");
  }
  if (digits.empty())
    throw bad_request("InvalidContentLengthHeader", "invalid digit found in string");
  for (char c : digits) {
    if (c < '0' || c > '9') {
      throw bad_request("InvalidContentLengthHeader", "invalid digit found in string");
    }
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    throw bad_request("InvalidContentLengthHeader", "number too large to fit in target type");
  }
  return value;
}

value::Sha256Digest parse_digest(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) {
      throw bad_request("InvalidDigestHeader", "failed to parse header value");
    }
  }
  auto invalid = [] { return bad_request("InvalidDigestHeader", "invalid HTTP header"); };
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) throw invalid();
  }
  constexpr std::string_view kPrefix = "sha-256=";
  if (!text.starts_with(kPrefix)) throw invalid();
  try {
    return value::Sha256Digest::from_base64(text.substr(kPrefix.size()));
  } catch (const errors::Error&) {
    throw invalid();
  }
}

}  // namespace

runtime::Future<void> TaskExecutor::run_fetch(TaskId task_id, FetchRequest request) {
  metrics::StatusTimer timer = udf_fetch_timer();
  const runtime::Instant start = rt()->monotonic_now();
  FetchLog log;
  log.origin = url::unicode_origin(request.request.url);

  common::http::HttpRequestStream outgoing;
  outgoing.url = request.request.url.href();
  outgoing.method = std::move(request.request.method);
  outgoing.headers = std::move(request.request.headers);
  if (request.request.body) outgoing.body = body_from_script(std::move(*request.request.body));
  // The script's signal is watched while the fetch lasts, body included, by a coroutine of this
  // task: it ends with the fetch, whichever way the fetch ends.
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  runtime::LocalTaskSet<void> signal_watch(ex);
  if (request.request.signal) {
    outgoing.signal = common::http::AbortSignal::make();
    signal_watch.spawn(watch_abort(std::move(*request.request.signal), outgoing.signal));
  }

  std::optional<errors::Error> failure;
  std::optional<common::http::HttpResponseStream> response;
  if (!services().fetch_client) {
    failure.emplace("this action has no outbound HTTP client");
  } else {
    std::exception_ptr thrown;
    try {
      common::http::HttpResponseStream head =
          co_await services().fetch_client->fetch(std::move(outgoing));
      response.emplace(std::move(head));
    } catch (...) {
      thrown = std::current_exception();
      failure = errors::current_exception_as_error();
    }
    // A task dropped while it waits reports nothing.
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (thrown && cancellation.cancelled() != boost::asio::cancellation_type::none) {
      std::rethrow_exception(thrown);
    }
  }
  log.initial_response_time = rt()->monotonic_now() - start;

  std::optional<std::pair<common::http::BodyStreamPtr, HttpResponseV8>> converted;
  std::shared_ptr<std::atomic<uint64_t>> request_size;
  if (response) {
    request_size = response->request_size;
    try {
      converted.emplace(
          HttpResponseV8::from_response_stream(std::move(*response), request.response_body));
    } catch (...) {
      failure = errors::current_exception_as_error();
    }
  }

  if (failure) {
    errors::Error result = failure->is<common::http::FetchAborted>()
                               ? abort_error()
                               : bad_request("FetchFailed", failure->chain());
    send_done(task_id, std::move(result));
  } else {
    send_done(task_id, TaskResponseEnum::Fetch{std::move(converted->second)});
    std::unique_ptr<HostByteSource> source = source_from_body(std::move(converted->first));
    SendStreamResult sent = co_await send_stream(request.response_body, std::move(source));
    log.failed = sent.failed;
    if (!sent.failed) log.response_bytes = sent.bytes;
    log.request_bytes = request_size ? request_size->load() : 0;
  }

  const runtime::Duration total = rt()->monotonic_now() - start;
  log::info(kTarget,
            "Fetch to origin: {}, success: {}, initial_response_time: {}, total_time: {}, "
            "request_size: {}, response_size: {}",
            log.origin, log.failed ? "false" : "true",
            runtime::format_duration_short(log.initial_response_time),
            runtime::format_duration_short(total), log.request_bytes,
            log.response_bytes ? fmt::format("Some({})", *log.response_bytes) : "None");
  finish_udf_fetch_timer(std::move(timer), log.failed ? std::nullopt : log.response_bytes);
  if (services().usage_tracker) {
    services().usage_tracker->track_fetch_egress(log.origin, log.request_bytes);
  }
}

runtime::Future<TaskResponseEnum> TaskExecutor::run_sleep(TaskId, SleepRequest request) {
  std::optional<runtime::UnixTimestamp> now =
      runtime::UnixTimestamp::from_system_time(rt()->system_time());
  if (!now) throw errors::Error("Failed to compute unix timestamp");
  if (*now < request.until) {
    std::optional<runtime::Duration> left = request.until.checked_sub(*now);
    co_await rt()->wait(left.value_or(runtime::Duration::max()));
  }
  // Timers complete in deadline order: a due sleep waits for every earlier one to finish.
  while (task_order().sleep_is_blocked(request.until)) {
    co_await rt()->wait(kBlockedSleepPoll);
  }
  co_return TaskResponseEnum::Sleep{};
}

runtime::Future<TaskResponseEnum> TaskExecutor::run_parse_multipart(TaskId,
                                                                    FormParseRequest request) {
  std::variant<std::string, multipart::Error> boundary =
      multipart::parse_boundary(request.content_type);
  if (auto* e = std::get_if<multipart::Error>(&boundary)) {
    throw errors::Error(e->message)
        .context(ErrorMetadata::bad_request(
            "InvalidMultiPartForm",
            fmt::format("multi-part form invalid boundary: '{}'", request.content_type)));
  }
  multipart::Parser parser(std::move(std::get<std::string>(boundary)),
                           multipart::Limits{kMaxMultipartBytes, std::nullopt});
  std::vector<FormPart> parts;
  std::optional<multipart::Part> current;
  std::string data;
  for (;;) {
    multipart::Event event = parser.next();
    if (std::holds_alternative<multipart::NeedMore>(event)) {
      std::optional<StreamItem> item = co_await request.body.recv();
      if (!item) {
        parser.finish();
      } else if (auto* failure = std::get_if<errors::Error>(&*item)) {
        throw errors::Error(multipart::stream_read_error().message + ": " + failure->chain());
      } else if (const Chunk& chunk = std::get<Chunk>(*item); chunk) {
        parser.feed(*chunk);
      }
    } else if (auto* part = std::get_if<multipart::Part>(&event)) {
      if (!part->name) {
        throw bad_request("InvalidMultiPartForm", "multi-part form entry missing 'name'");
      }
      current = std::move(*part);
      data.clear();
    } else if (auto* chunk = std::get_if<multipart::Chunk>(&event)) {
      data += chunk->bytes;
    } else if (std::holds_alternative<multipart::PartEnd>(event)) {
      FormPart out;
      out.name = std::move(*current->name);
      if (current->file_name) {
        out.file = FormPartFile{current->content_type, std::move(data), current->file_name};
      } else {
        out.text = entry_text(data, current->content_type);
      }
      parts.push_back(std::move(out));
      current.reset();
      data.clear();
    } else if (std::holds_alternative<multipart::End>(event)) {
      break;
    } else {
      throw map_multipart_error(std::get<multipart::Error>(event));
    }
  }
  co_return TaskResponseEnum::ParseMultiPart{std::move(parts)};
}

runtime::Future<TaskResponseEnum> TaskExecutor::run_storage_store(TaskId,
                                                                  StorageStoreRequest request) {
  std::optional<uint64_t> content_length;
  if (request.content_length) content_length = parse_content_length(*request.content_length);
  std::optional<file_storage::ContentType> content_type;
  if (request.content_type) {
    auto checked = mime::parse_media_type_checked(*request.content_type);
    if (auto* e = std::get_if<mime::MediaTypeError>(&checked)) {
      throw bad_request("InvalidContentTypeHeader", e->message);
    }
    content_type = file_storage::ContentType::parse(*request.content_type);
  }
  std::optional<value::Sha256Digest> digest;
  if (request.digest) digest = parse_digest(*request.digest);
  if (!services().file_storage || !services().action_callbacks) {
    throw errors::Error("this action has no file storage");
  }

  storage::ByteStreamPtr body = byte_stream_from_script(std::move(request.body));
  model::file_storage::types::FileStorageEntry entry =
      co_await services().file_storage->upload_file(content_length, std::move(content_type), *body,
                                                    digest);
  model::file_storage::types::FileStorageEntry recorded = entry;
  value::DeveloperDocumentId id = co_await services().action_callbacks->storage_store_file_entry(
      services().identity, services().component, std::move(recorded));

  if (services().usage_tracker) {
    const common::components::ComponentPath& component = services().function_path.component;
    std::string api = "store";
    std::shared_ptr<events::usage::StorageCallTracker> call =
        co_await services().usage_tracker->track_storage_call(
            component, std::move(api), entry.storage_id, entry.content_type, entry.sha256);
    std::string tag = "store";
    co_await call->track_storage_ingress(component, std::move(tag),
                                         static_cast<uint64_t>(entry.size));
  }
  co_return TaskResponseEnum::StorageStore{id};
}

runtime::Future<void> TaskExecutor::run_storage_get(TaskId task_id, StorageGetRequest request) {
  model::file_storage::types::FileStorageId storage_id = with_argument_error("storage.get", [&] {
    return with_arg_name("storageId", [&] {
      return model::file_storage::types::FileStorageId::from_str(request.storage_id);
    });
  });
  if (!services().file_storage || !services().action_callbacks || !services().usage_tracker) {
    throw errors::Error("this action has no file storage");
  }
  std::optional<udf::ComponentFileEntry> found =
      co_await services().action_callbacks->storage_get_file_entry(
          services().identity, services().component, std::move(storage_id));
  if (!found) {
    send_done(task_id, TaskResponseEnum::StorageGet{std::nullopt});
    co_return;
  }
  file_storage::FileStream stream = co_await services().file_storage->get_file_stream(
      found->component_path, found->entry, *services().usage_tracker);
  FileResponse file;
  file.body_stream_id = request.body_stream;
  file.content_length = static_cast<uint64_t>(stream.content_length());
  if (stream.content_type()) file.content_type = stream.content_type()->text();
  send_done(task_id, TaskResponseEnum::StorageGet{std::move(file)});
  std::unique_ptr<HostByteSource> source = source_from_byte_stream(stream.take_stream());
  (void)co_await send_stream(request.body_stream, std::move(source));
}

}  // namespace quorva::isolate::action
