#pragma once
// A deployment for the call-check tests, on SQLite or Postgres: root modules with public,
// internal and default-export functions of each kind, a child component "chat", the client
// library version of the root, and helpers that run validation inside a fresh transaction.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "database/bootstrap_model/system_metadata.h"
#include "database/transaction.h"
#include "errors/error_metadata.h"
#include "model/backend_state/backend_state.h"
#include "model/config/udf_config.h"
#include "model/modules/module_model.h"
#include "model/tests/store_test_util.h"
#include "udf/validation.h"

namespace quorva::udf::testing {

namespace cc = common::components;
using common::functions::AllowedVisibility;
using common::functions::UdfType;
using common::identity::AdminIdentity;
using common::identity::AdminIdentityPrincipal;
using common::identity::Identity;
using model::modules::AnalyzedFunction;
using model::modules::AnalyzedModule;
using model::modules::ArgsValidator;
using model::modules::ReturnsValidator;
using model::modules::Visibility;

inline Identity admin(std::set<std::string> ops = {}) {
  return Identity::InstanceAdmin{AdminIdentity{
      "app", AdminIdentityPrincipal{AdminIdentityPrincipal::Member{{1}}}, std::move(ops)}};
}
inline Identity acting_user(std::set<std::string> ops) {
  return Identity::ActingUser{
      AdminIdentity{"app", AdminIdentityPrincipal{AdminIdentityPrincipal::Member{{1}}},
                    std::move(ops)},
      {}};
}
inline Identity user() { return Identity(Identity::User{}); }

struct Fn {
  std::string name;
  UdfType type;
  std::optional<Visibility> visibility;
  std::string args_json = R"({"type":"any"})";
  std::string returns_json = "null";
};

// What a validation gave: the developer error's message, or the system error's tag and message,
// or a pass.
struct Outcome {
  std::optional<std::string> developer_error;
  std::optional<std::string> system_tag;
  std::optional<std::string> system_message;
  std::optional<std::pair<ValidatedPathAndArgs, ReturnsValidator>> passed;

  bool ok() const { return passed.has_value(); }
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  if (o.developer_error) return os << "developer error: " << *o.developer_error;
  if (o.system_message) {
    return os << "system error " << o.system_tag.value_or("-") << ": " << *o.system_message;
  }
  return os << "passed";
}

class CallCheckTest : public model::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    chat_ = make_child_component();
    push(cc::ComponentId::root(),
         {{"messages.js",
           {{"send", UdfType::Mutation, Visibility::Internal},
            {"list", UdfType::Query, Visibility::Public,
             R"({"type":"object","value":{"a":{"fieldType":{"type":"number"},"optional":false}}})",
             R"({"type":"number"})"},
            {"post", UdfType::Mutation, Visibility::Public},
            {"run", UdfType::Action, Visibility::Internal},
            {"legacy", UdfType::Query, std::nullopt}}},
          {"dir/util.js", {{"default", UdfType::Query, Visibility::Internal}}},
          {"betterAuth/adapter.js", {{"create", UdfType::Query, Visibility::Public}}},
          {"betterAuthx/adapter.js", {{"create", UdfType::Query, Visibility::Public}}},
          {"http.js", {}},
          {"_deps/lib.js", {}}});
    push(chat_, {{"messages.js",
                  {{"list", UdfType::Query, Visibility::Public},
                   {"send", UdfType::Mutation, Visibility::Public}}}});
    set_version(cc::ComponentId::root(), "1.30.0");
    set_version(chat_, "1.30.0");
  }

  void push(cc::ComponentId component,
            std::vector<std::pair<std::string, std::vector<Fn>>> modules) {
    std::vector<std::pair<std::string, std::optional<AnalyzedModule>>> pushed;
    for (auto& [path, fns] : modules) {
      // Dependency modules are never analysed.
      if (path.starts_with("_deps/")) {
        pushed.emplace_back(path, std::nullopt);
        continue;
      }
      AnalyzedModule m;
      for (const Fn& f : fns) {
        m.functions.push(
            AnalyzedFunction::make(sync_types::FunctionName::from_str(f.name), std::nullopt, f.type,
                                   f.visibility, ArgsValidator::json_deserialize(f.args_json),
                                   ReturnsValidator::json_deserialize(f.returns_json)));
      }
      m.reuse_context = path == "messages.js";
      pushed.emplace_back(path, std::move(m));
    }
    push_analyzed(component, std::move(pushed));
  }

  void set_version(cc::ComponentId component, std::string version) {
    database::Transaction tx = begin();
    model::config::UdfConfig config{semver::Version::parse(version), {}, runtime::UnixTimestamp()};
    (void)run(model::config::UdfConfigModel(tx, model::modules::component_namespace(component))
                  .set(std::move(config)));
    commit(std::move(tx));
  }

  void set_paused(bool paused) {
    database::Transaction tx = begin();
    auto state = run(model::backend_state::BackendStateModel(tx).get_backend_state());
    model::backend_state::PersistedBackendState next = state->value();
    next.user = paused ? common::types::UserStopState::Paused : common::types::UserStopState::None;
    (void)run(database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
                  .replace(state->id(), next.to_object()));
    commit(std::move(tx));
  }

  static cc::PublicFunctionPath root_path(std::string_view text) {
    return cc::CanonicalizedComponentFunctionPath{cc::ComponentPath::root(),
                                                  sync_types::CanonicalizedUdfPath::from_str(text)};
  }
  static cc::PublicFunctionPath chat_path(std::string_view text) {
    return cc::CanonicalizedComponentFunctionPath{cc::ComponentPath::from_str("chat"),
                                                  sync_types::CanonicalizedUdfPath::from_str(text)};
  }

  Outcome validate(Identity identity, cc::PublicFunctionPath path, UdfType type,
                   std::string args = "[{}]",
                   AllowedVisibility allowed = AllowedVisibility::PublicOnly,
                   bool allow_pending = false) {
    database::Transaction tx = begin(std::move(identity));
    Outcome out;
    try {
      auto r = run(ValidatedPathAndArgs::new_with_returns_validator(
          tx, std::move(path), sync_types::SerializedArgs::from_slice(args), type, allowed,
          allow_pending));
      if (auto* e = std::get_if<errors::JsError>(&r)) {
        out.developer_error = e->message;
      } else {
        out.passed.emplace(std::get<0>(std::move(r)));
      }
    } catch (const errors::Error& e) {
      out.system_message = e.display();
      if (const auto* md = e.find<errors::ErrorMetadata>()) out.system_tag = md->short_msg.str();
    }
    return out;
  }

  cc::ComponentId chat_ = cc::ComponentId::root();
};

}  // namespace quorva::udf::testing
