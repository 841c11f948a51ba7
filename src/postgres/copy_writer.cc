#include "postgres/copy_writer.h"

#include <fmt/format.h>

#include "base/error/error.h"

namespace quorva::postgres {

namespace {

void put_be(std::string& out, uint64_t v, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

// Whether `p`'s binary form is a value of the column type (NULL fits every column).
bool fits(const Param& p, Oid type) {
  using K = Param::Kind;
  const K k = p.kind();
  if (k == K::None) return true;
  switch (type) {
    case oid::kInt8:
      return k == K::Ts || k == K::Limit;
    case oid::kBool:
      return k == K::Deleted;
    case oid::kBytea:
      return k == K::Bytes || k == K::TableId || k == K::JsonValue;
    case oid::kText:
      return k == K::Text || k == K::PersistenceGlobalKey;
    default:
      return false;
  }
}

void put_field(std::string& out, const Param& p) {
  if (const auto* b = std::get_if<Param::Bytes>(&p.v)) {
    put_be(out, b->v.size(), 4);
    out.append(reinterpret_cast<const char*>(b->v.data()), b->v.size());
    return;
  }
  if (const auto* t = std::get_if<Param::Ts>(&p.v)) {
    put_be(out, 8, 4);
    put_be(out, static_cast<uint64_t>(t->v), 8);
    return;
  }
  std::optional<std::string> value = p.encode();
  if (!value) {
    put_be(out, 0xffffffffu, 4);
    return;
  }
  put_be(out, value->size(), 4);
  out += *value;
}

}  // namespace

BinaryCopyWriter::BinaryCopyWriter(std::vector<Oid> column_types)
    : types_(std::move(column_types)) {
  static constexpr char kSignature[] = "PGCOPY\n\377\r\n";
  buffer_.append(kSignature, sizeof kSignature);  // with its final NUL
  put_be(buffer_, 0, 4);                          // flags
  put_be(buffer_, 0, 4);                          // header extension length
}

void BinaryCopyWriter::write_row(std::span<const Param> row) {
  if (finished_) throw errors::Error("Condition failed: `COPY data not finished`");
  if (row.size() != types_.size()) {
    throw errors::Error(
        fmt::format("a COPY row needs {} values but got {}", types_.size(), row.size()));
  }
  for (size_t i = 0; i < row.size(); ++i) {
    if (!fits(row[i], types_[i])) {
      throw errors::Error(fmt::format("cannot write {} to COPY column {} of type {}",
                                      row[i].debug_string(), i, types_[i]));
    }
  }
  put_be(buffer_, row.size(), 2);
  for (const Param& p : row) put_field(buffer_, p);
}

void BinaryCopyWriter::finish() {
  if (finished_) return;
  finished_ = true;
  put_be(buffer_, 0xffff, 2);
}

}  // namespace quorva::postgres
