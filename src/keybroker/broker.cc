#include "keybroker/broker.h"

#include <fmt/format.h>

#include "base/text/quote.h"
#include "errors/error_chain.h"
#include "pb/cursor.pb.h"
#include "pb/query_journal.pb.h"

namespace quorva::keybroker {
namespace {

using Mode = Encryptor::Mode;

// Fixed for good: every key and token ever issued depends on these texts.
constexpr std::string_view kAdminKeyLabel = "quorva admin key";
constexpr std::string_view kActionCallbackLabel = "quorva action callback token";
constexpr std::string_view kCursorLabel = "quorva query cursor";
constexpr std::string_view kDataSyncCursorLabel = "quorva data sync cursor";
constexpr std::string_view kExportDownloadLabel = "quorva export download token";
constexpr std::string_view kQueryJournalLabel = "quorva query journal";
constexpr std::string_view kStoreFileLabel = "quorva store file authorization";

[[noreturn]] void invalid_cursor(std::string message) {
  throw errors::into_error(errors::ErrorMetadata::bad_request("InvalidCursor", std::move(message)));
}

template <typename F>
auto or_parse_failure(F&& open) {
  try {
    return std::forward<F>(open)();
  } catch (errors::Error& e) {
    throw std::move(
        e.context(errors::ErrorMetadata::bad_request("InvalidCursor", "Failed to parse cursor")));
  }
}

quorva_cursor::InstanceCursor cursor_to_proto(const std::string& instance_name,
                                              const common::query::Cursor& cursor) {
  quorva_cursor::InstanceCursor proto;
  proto.set_instance_name(instance_name);
  if (const auto* key = cursor.position.after_key()) {
    proto.mutable_after()->set_values(std::string(key->key.begin(), key->key.end()));
  } else {
    proto.mutable_end();
  }
  proto.set_query_fingerprint(
      std::string(cursor.query_fingerprint.begin(), cursor.query_fingerprint.end()));
  return proto;
}

}  // namespace

common::query::Cursor proto_to_cursor(const std::string& instance_name,
                                      const quorva_cursor::InstanceCursor& proto) {
  if (proto.instance_name() != instance_name) {
    invalid_cursor(
        fmt::format("Key is invalid for instance {}", text::debug_quote(proto.instance_name())));
  }
  std::vector<uint8_t> fingerprint(proto.query_fingerprint().begin(),
                                   proto.query_fingerprint().end());
  switch (proto.position_case()) {
    case quorva_cursor::InstanceCursor::kAfter: {
      const std::string& values = proto.after().values();
      return common::query::Cursor{
          common::interval::CursorPosition::after(
              common::interval::BinaryKey(std::vector<uint8_t>(values.begin(), values.end()))),
          std::move(fingerprint)};
    }
    case quorva_cursor::InstanceCursor::kEnd:
      return common::query::Cursor{common::interval::CursorPosition::end(), std::move(fingerprint)};
    case quorva_cursor::InstanceCursor::POSITION_NOT_SET:
      break;
  }
  invalid_cursor("Missing position field");
}

std::string FunctionRunnerKeyBroker::encrypt_cursor(const common::query::Cursor& cursor) const {
  return cursor_.encrypt_proto(kCursorVersion, cursor_to_proto(instance_name_, cursor));
}

common::query::Cursor FunctionRunnerKeyBroker::decrypt_cursor(std::string_view text) const {
  auto proto = or_parse_failure(
      [&] { return cursor_.decrypt_proto<quorva_cursor::InstanceCursor>(kCursorVersion, text); });
  return proto_to_cursor(instance_name_, proto);
}

KeyBroker::KeyBroker(std::string instance_name, const Secret& secret)
    : instance_name_(std::move(instance_name)),
      secret_(secret),
      admin_key_(Encryptor::derive_from_secret(secret, kAdminKeyLabel)),
      action_callback_(Encryptor::derive_from_secret(secret, kActionCallbackLabel)),
      cursor_(Encryptor::derive_from_secret(secret, kCursorLabel, Mode::kDeterministic)),
      data_sync_cursor_(Encryptor::derive_from_secret(secret, kDataSyncCursorLabel)),
      export_download_(Encryptor::derive_from_secret(secret, kExportDownloadLabel)),
      query_journal_(Encryptor::derive_from_secret(secret, kQueryJournalLabel)),
      store_file_(Encryptor::derive_from_secret(secret, kStoreFileLabel)) {}

FunctionRunnerKeyBroker KeyBroker::function_runner_keybroker() const {
  return FunctionRunnerKeyBroker(instance_name_, cursor_, store_file_);
}

std::string KeyBroker::encrypt_cursor(const common::query::Cursor& cursor) const {
  return function_runner_keybroker().encrypt_cursor(cursor);
}

common::query::Cursor KeyBroker::decrypt_cursor(std::string_view text) const {
  return function_runner_keybroker().decrypt_cursor(text);
}

std::optional<std::string> KeyBroker::encrypt_query_journal(
    const common::query::QueryJournal& journal) const {
  if (!journal.end_cursor.has_value()) return std::nullopt;
  quorva_query_journal::InstanceQueryJournal proto;
  *proto.mutable_end_cursor() = cursor_to_proto(instance_name_, *journal.end_cursor);
  return query_journal_.encrypt_proto(kQueryJournalVersion, proto);
}

common::query::QueryJournal KeyBroker::decrypt_query_journal(
    const std::optional<std::string>& text) const {
  if (!text.has_value()) return {};
  auto proto = or_parse_failure([&] {
    return query_journal_.decrypt_proto<quorva_query_journal::InstanceQueryJournal>(
        kQueryJournalVersion, *text);
  });
  if (!proto.has_end_cursor()) return {};
  return common::query::QueryJournal{proto_to_cursor(instance_name_, proto.end_cursor())};
}

}  // namespace quorva::keybroker
