// The text forms of tablet ids, which are those of internal ids with the same bytes.
#include "value/internal_id.h"
#include "value/table_name.h"

namespace quorva::value {

std::string TabletId::to_string() const { return InternalId(bytes).to_string(); }

std::string TabletId::debug_string() const {
  return "TabletId(" + InternalId(bytes).debug_string() + ")";
}

}  // namespace quorva::value
