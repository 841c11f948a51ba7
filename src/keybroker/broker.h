#pragma once
// The key broker: the instance name and the keys derived from the instance secret, one per kind
// of opaque text the server hands out. Immutable once built; copies are shared freely.
//
// Query cursors are sealed deterministically (version 7) and carry the instance name, which is
// checked on the way back; query journals are sealed with their own key (version 7, randomised).
// Refusals of cursors and journals: `BadRequest` "InvalidCursor" with "Failed to parse cursor"
// (the opening error beneath), "Key is invalid for instance {name:?}" or "Missing position field".
#include <optional>
#include <string>
#include <string_view>

#include "common/query/cursor.h"
#include "keybroker/encryptor.h"
#include "keybroker/secret.h"

namespace quorva::keybroker {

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
