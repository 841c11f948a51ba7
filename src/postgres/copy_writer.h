#pragma once
// Rows in the Postgres binary COPY format ("PGCOPY" header, one tuple per row with each field's
// length and binary value, a -1 trailer), for a fixed list of column types. The writer only
// builds bytes; the caller sends them (CopyInSink) in pieces as they grow.
#include <span>
#include <string>
#include <vector>

#include "postgres/params.h"

namespace quorva::postgres {

class BinaryCopyWriter {
 public:
  // Starts with the header. Column types: oid::kBool, kBytea, kInt8 or kText.
  explicit BinaryCopyWriter(std::vector<Oid> column_types);

  // Appends one row, one parameter per column. A row of the wrong width, or a parameter whose
  // binary form is not a value of its column's type, fails with "cannot write {param} to COPY
  // column {index} of type {oid}" and appends nothing.
  void write_row(std::span<const Param> row);
  // Appends the trailer; nothing may follow.
  void finish();

  size_t buffered() const { return buffer_.size(); }
  // The bytes built since the last call.
  std::string take() { return std::exchange(buffer_, std::string()); }

 private:
  std::vector<Oid> types_;
  std::string buffer_;
  bool finished_ = false;
};

}  // namespace quorva::postgres
