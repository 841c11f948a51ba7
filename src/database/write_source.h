#pragma once
// Who wrote a commit: a function (`Udf`), a system function (`SystemUdf`) or a named system
// component (`System`). Travels with every write-log entry so that conflict messages and
// invalidation logs can name the writer.
#include <memory>
#include <string>
#include <variant>

#include "common/functions/udf_identifier.h"

namespace quorva::database {

class WriteSource {
 public:
  using UdfPtr = std::shared_ptr<const common::functions::UdfIdentifier>;

  static WriteSource udf(UdfPtr udf) { return WriteSource(Udf{std::move(udf)}); }
  static WriteSource system_udf(UdfPtr udf) { return WriteSource(SystemUdf{std::move(udf)}); }
  // `name` must be static text.
  static WriteSource system(const char* name) { return WriteSource(System{name}); }

  // "{component}/{udf path}" or the udf path for a function; the name for a system component.
  std::string display_name() const;
  // "Udf(<identifier>)", "SystemUdf(<identifier>)", "System(\"<name>\")".
  std::string debug_string() const;
  // Bytes this source adds to a write-log entry: the shared reference of a function's identifier.
  uint64_t heap_size() const;

  friend bool operator==(const WriteSource& a, const WriteSource& b);

 private:
  struct Udf {
    UdfPtr udf;
  };
  struct SystemUdf {
    UdfPtr udf;
  };
  struct System {
    const char* name;
  };
  explicit WriteSource(std::variant<Udf, SystemUdf, System> v) : v_(std::move(v)) {}
  std::variant<Udf, SystemUdf, System> v_;
};

}  // namespace quorva::database
