#include "database/token.h"

#include "base/error/panic.h"

namespace quorva::database {

void Token::advance_ts(sync_types::Timestamp ts) {
  QUORVA_CHECK(ts_ < ts, "assertion failed: self.ts < ts");
  ts_ = ts;
}

}  // namespace quorva::database
