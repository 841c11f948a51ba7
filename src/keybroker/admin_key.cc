// Issuing and checking admin keys.
#include "common/identity/admin_key.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "base/log/log.h"
#include "keybroker/broker.h"
#include "keybroker/legacy_encryptor.h"
#include "keybroker/operations.h"
#include "pb/keys.pb.h"

namespace quorva::keybroker {
namespace {

namespace id = common::identity;

constexpr std::string_view kLogTarget = "keybroker";

struct SplitKey {
  std::optional<std::string_view> name;
  std::string_view sealed;
};

SplitKey split(std::string_view key) {
  if (auto parts = id::split_admin_key(key)) {
    return {id::remove_type_prefix_from_deployment_name(parts->first), parts->second};
  }
  return {std::nullopt, key};
}

// The message in either form; the legacy form is counted. Throws the legacy opening error when
// neither opens (the first error says no more).
quorva_keys::AdminKey open_admin_key(const KeyBroker& broker, std::string_view sealed) {
  try {
    return broker.admin_key_encryptor().decrypt_proto<quorva_keys::AdminKey>(kAdminKeyVersion,
                                                                             sealed);
  } catch (const errors::Error&) {
  }
  auto proto = LegacyEncryptor(broker.secret())
                   .decode_proto<quorva_keys::AdminKey>(kAdminKeyVersion, sealed);
  metrics::log_counter(*KEYBROKER_LEGACY_ADMIN_KEY_TOTAL, 1);
  return proto;
}

// Debug form of an optional UTC time: "Some(2026-01-02T03:04:05Z)" or "None".
std::string issued_debug(uint64_t issued_s) {
  // Beyond what a time point holds counts as out of range.
  if (issued_s > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1'000'000'000)) {
    return "None";
  }
  std::chrono::sys_seconds t{std::chrono::seconds(static_cast<int64_t>(issued_s))};
  return fmt::format("Some({:%Y-%m-%dT%H:%M:%SZ})", t);
}

}  // namespace

std::string KeyBroker::issue_key(std::optional<id::MemberId> member, bool is_read_only,
                                 std::chrono::system_clock::time_point now) const {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) QUORVA_PANIC("Failed to compute seconds since epoch?");
  quorva_keys::AdminKey proto;
  proto.set_issued_s(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()));
  if (member) {
    proto.set_member_id(member->value);
  } else {
    proto.mutable_system();
  }
  proto.set_is_read_only(is_read_only);
  return id::format_admin_key(instance_name_, admin_key_.encrypt_proto(kAdminKeyVersion, proto));
}

id::Identity KeyBroker::check_admin_key(std::string_view key,
                                        std::chrono::system_clock::time_point now) const {
  const SplitKey parts = split(key);
  quorva_keys::AdminKey proto;
  try {
    proto = open_admin_key(*this, parts.sealed);
  } catch (errors::Error& e) {
    throw std::move(e).context("Couldn't decode the AdminKeyProto");
  }
  std::string name;
  if (parts.name) {
    name = std::string(*parts.name);
  } else if (proto.has_instance_name()) {
    name = proto.instance_name();
  } else {
    throw errors::Error("Invalid admin key format");
  }
  if (name != instance_name_)
    throw errors::Error(fmt::format("Key is for invalid instance {}", name));
  if (proto.issued_s() == 0) throw errors::Error("Proto missing issued_s");
  switch (proto.identity_case()) {
    case quorva_keys::AdminKey::kSystem:
      return id::Identity::system();
    case quorva_keys::AdminKey::kMemberId:
      break;
    case quorva_keys::AdminKey::IDENTITY_NOT_SET:
      throw errors::Error("Proto missing identity");
  }
  const id::MemberId member{proto.member_id()};
  log::info(kLogTarget, "Admin key accepted from MemberId({}) at {} for {}", member.value,
            issued_debug(proto.issued_s()), instance_name_);
  id::AdminIdentity admin{
      instance_name_, id::AdminIdentityPrincipal{id::AdminIdentityPrincipal::Member{member}}, {}};
  if (proto.is_read_only()) {
    for (DeploymentOp op : read_only_deployment_ops()) {
      admin.allowed_operations.insert(std::string(to_string(op)));
    }
  }
  admin.key = id::AdminKey(std::string(key));
  admin.created = now;
  admin.is_read_only = proto.is_read_only();
  return id::Identity::InstanceAdmin{std::move(admin)};
}

bool KeyBroker::is_encrypted_admin_key(std::string_view key) const {
  try {
    open_admin_key(*this, split(key).sealed);
    return true;
  } catch (const errors::Error&) {
    return false;
  }
}

}  // namespace quorva::keybroker
