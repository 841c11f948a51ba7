#include "common/runtime/long_work.h"

namespace quorva::runtime {

RuntimePtr long_work_runtime(const RuntimePtr& rt) {
  if (auto* placement = dynamic_cast<LongWorkPlacement*>(rt.get())) return placement->long_work_runtime();
  return rt;
}

}  // namespace quorva::runtime
