#include "base/error/error.h"
#include "isolate/environment/action/action_environment.h"

namespace quorva::isolate::action {

runtime::Future<FunctionRunOutcome> run_action(RunContext, ActionRequest, Payload,
                                               ConcurrencyPermit,
                                               std::shared_ptr<runtime::AsyncEvent>) {
  throw errors::Error("run_action is not built yet");
  co_return FunctionRunOutcome{};
}

namespace {

class Actions final : public ActionEnvironments {
 public:
  runtime::Future<FunctionRunOutcome> run_action(
      RunContext ctx, ActionRequest request, Payload environment_data, ConcurrencyPermit permit,
      std::shared_ptr<runtime::AsyncEvent> requester_gone) override {
    return action::run_action(std::move(ctx), std::move(request), std::move(environment_data),
                              std::move(permit), std::move(requester_gone));
  }
  runtime::Future<FunctionRunOutcome> run_http_action(RunContext ctx, HttpActionRequest request,
                                                      Payload environment_data,
                                                      ConcurrencyPermit permit) override {
    return action::run_http_action(std::move(ctx), std::move(request), std::move(environment_data),
                                   std::move(permit));
  }
};

}  // namespace

std::shared_ptr<ActionEnvironments> make_action_environments() {
  return std::make_shared<Actions>();
}

}  // namespace quorva::isolate::action
