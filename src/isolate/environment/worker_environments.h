#pragma once
// Module analysis and the deploy-time evaluations as the environments an isolate worker runs
// (environment.h): each request is served on the worker's thread by the `*_now` operation.
#include <memory>

#include "isolate/environment.h"

namespace quorva::isolate {

std::shared_ptr<AnalyzeEnvironments> make_analyze_environments();
std::shared_ptr<DeployEvaluations> make_deploy_evaluations();

}  // namespace quorva::isolate
