#pragma once
// The key broker: the instance name and the keys derived from the instance secret, one per kind
// of opaque text the server hands out. Immutable once built; copies are shared freely.
//
// Query cursors are sealed deterministically (version 7) and carry the instance name, which is
// checked on the way back; query journals are sealed with their own key (version 7, randomised).
// Refusals of cursors and journals: `BadRequest` "InvalidCursor" with "Failed to parse cursor"
// (the opening error beneath), "Key is invalid for instance {name:?}" or "Missing position field".
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/identity/identity.h"
#include "common/query/cursor.h"
#include "keybroker/encryptor.h"
#include "keybroker/secret.h"
#include "metrics/reporting.h"

namespace quorva::keybroker {

inline constexpr uint8_t kAdminKeyVersion = 1;

inline constinit metrics::Lazy<metrics::Counter> KEYBROKER_LEGACY_ADMIN_KEY_TOTAL{[] {
  return metrics::register_counter(
      "keybroker_legacy_admin_key_total",
      "Number of times that a LegacyEncryptor-issued admin key is encountered");
}};

inline constexpr uint8_t kCursorVersion = 7;
inline constexpr uint8_t kQueryJournalVersion = 7;

// The part of the broker the function runner is given: cursors and upload authorizations.
class FunctionRunnerKeyBroker {
 public:
  FunctionRunnerKeyBroker(std::string instance_name, Encryptor cursor, Encryptor store_file)
      : instance_name_(std::move(instance_name)), cursor_(cursor), store_file_(store_file) {}

  std::string encrypt_cursor(const common::query::Cursor& cursor) const;
  common::query::Cursor decrypt_cursor(std::string_view text) const;

  const std::string& instance_name() const { return instance_name_; }
  const Encryptor& store_file_encryptor() const { return store_file_; }

 private:
  std::string instance_name_;
  Encryptor cursor_;
  Encryptor store_file_;
};

class KeyBroker {
 public:
  // Derives the seven keys; "KBKDF failed" when a derivation fails.
  KeyBroker(std::string instance_name, const Secret& secret);

  const std::string& instance_name() const { return instance_name_; }
  const Secret& secret() const { return secret_; }
  const Encryptor& admin_key_encryptor() const { return admin_key_; }
  const Encryptor& action_callback_encryptor() const { return action_callback_; }
  const Encryptor& data_sync_cursor_encryptor() const { return data_sync_cursor_; }
  const Encryptor& export_download_encryptor() const { return export_download_; }
  const Encryptor& store_file_encryptor() const { return store_file_; }

  FunctionRunnerKeyBroker function_runner_keybroker() const;

  // Admin keys: "{instance name}|{sealed AdminKey}", issued at `now` (whole seconds; a time
  // before 1970 ends the process). For a member when `member` is given, else for the system.
  std::string issue_key(std::optional<common::identity::MemberId> member, bool is_read_only,
                        std::chrono::system_clock::time_point now) const;
  std::string issue_admin_key(common::identity::MemberId member,
                              std::chrono::system_clock::time_point now) const {
    return issue_key(member, false, now);
  }
  // The identity an admin key stands for: `System`, or `InstanceAdmin` created at `now` (the
  // 12 read-only operations for a read-only key, every operation otherwise). The name part (a
  // type prefix dropped) or, without one, the message's own name must be this instance's. Keys
  // of the older secret-box form are accepted and counted. Errors carry no error metadata and
  // never show the key: "Couldn't decode the AdminKeyProto", "Invalid admin key format", "Key is
  // for invalid instance {}", "Proto missing issued_s", "Proto missing identity".
  common::identity::Identity check_admin_key(std::string_view key,
                                             std::chrono::system_clock::time_point now) const;
  // Whether the sealed part opens as an admin key in either form; nothing else is checked.
  bool is_encrypted_admin_key(std::string_view key) const;

  std::string encrypt_cursor(const common::query::Cursor& cursor) const;
  common::query::Cursor decrypt_cursor(std::string_view text) const;
  // None for a journal without end cursor; none in gives a journal without end cursor.
  std::optional<std::string> encrypt_query_journal(
      const common::query::QueryJournal& journal) const;
  common::query::QueryJournal decrypt_query_journal(const std::optional<std::string>& text) const;

 private:
  std::string instance_name_;
  Secret secret_;
  Encryptor admin_key_;
  Encryptor action_callback_;
  Encryptor cursor_;
  Encryptor data_sync_cursor_;
  Encryptor export_download_;
  Encryptor query_journal_;
  Encryptor store_file_;
};

}  // namespace quorva::keybroker
