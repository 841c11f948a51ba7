#include "database/token.h"

#include "base/error/panic.h"

namespace quorva::database {

Token Token::empty(sync_types::Timestamp ts) {
  static const std::shared_ptr<const ReadSet> kNothingRead = std::make_shared<const ReadSet>();
  return Token(kNothingRead, ts);
}

void Token::advance_ts(sync_types::Timestamp ts) {
  QUORVA_CHECK(ts_ < ts, "assertion failed: self.ts < ts");
  ts_ = ts;
}

}  // namespace quorva::database
