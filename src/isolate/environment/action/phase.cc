#include "isolate/environment/action/phase.h"

namespace quorva::isolate::action {

ActionPhase::ActionPhase(runtime::RuntimePtr rt, common::components::ComponentId component,
                         database::Transaction tx,
                         std::shared_ptr<model::config::ModuleLoader> module_loader,
                         std::shared_ptr<ModuleCodeCache> code_cache,
                         SystemEnvVars default_system_env_vars,
                         std::shared_ptr<SharedResources> resources,
                         std::shared_ptr<SharedOriginOverride> origin_override)
    : rt_(std::move(rt)),
      component_(std::move(component)),
      state_(Unloaded{std::move(tx), std::move(module_loader), std::move(default_system_env_vars)}),
      code_cache_(std::move(code_cache)),
      resources_(std::move(resources)),
      origin_override_(std::move(origin_override)) {}

runtime::Future<void> ActionPhase::initialize(Timeout&) {
  throw errors::Error("ActionPhase::initialize is not built yet");
  co_return;
}

std::optional<UserModuleSource> ActionPhase::get_module(std::string_view) {
  throw errors::Error("ActionPhase::get_module is not built yet");
}
runtime::UnixTimestamp ActionPhase::unix_timestamp() {
  throw errors::Error("ActionPhase::unix_timestamp is not built yet");
}
runtime::Duration ActionPhase::performance_now() {
  throw errors::Error("ActionPhase::performance_now is not built yet");
}
runtime::UnixTimestamp ActionPhase::performance_time_origin() {
  throw errors::Error("ActionPhase::performance_time_origin is not built yet");
}
void ActionPhase::begin_execution() {
  throw errors::Error("ActionPhase::begin_execution is not built yet");
}
void ActionPhase::require_executing(const TaskRequestEnum&) const {
  throw errors::Error("ActionPhase::require_executing is not built yet");
}
std::optional<common::env_vars::EnvVarValue> ActionPhase::get_environment_variable(
    std::string_view) {
  throw errors::Error("ActionPhase::get_environment_variable is not built yet");
}
chacha::ChaCha12Rng& ActionPhase::random_generator() {
  throw errors::Error("ActionPhase::random_generator is not built yet");
}
json::Value ActionPhase::syscall_component_argument(const json::Value&) {
  throw errors::Error("ActionPhase::syscall_component_argument is not built yet");
}
const ActionPreloaded& ActionPhase::preloaded() const {
  throw errors::Error("ActionPhase::preloaded is not built yet");
}

}  // namespace quorva::isolate::action
