#include "lumivar/directory/directory.h"

namespace quorva::lumivar {

const Lock& meta_lock() {
  static const Lock lock{".lumivar-meta.lock", true};
  return lock;
}

}  // namespace quorva::lumivar
