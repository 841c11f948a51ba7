#include "value/size.h"

#include <fmt/format.h>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::value {

std::string format_size(uint64_t size) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  double quotient = static_cast<double>(size);
  size_t unit = 0;
  while (quotient >= 1024.0 && unit + 1 < std::size(kUnits)) {
    quotient /= 1024.0;
    ++unit;
  }
  double fraction = quotient - static_cast<double>(static_cast<uint64_t>(quotient));
  if (fraction > 0x1p-52) return fmt::format("{:.2f} {}", quotient, kUnits[unit]);
  return fmt::format("{:.0f} {}", quotient, kUnits[unit]);
}

errors::Error too_many_fields_error(size_t count) {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "TooManyFieldsError", fmt::format("Object has too many fields ({} > maximum number {})",
                                        count, MAX_OBJECT_FIELDS)));
}

errors::Error array_too_long_error(size_t count) {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "ArrayTooLong",
      fmt::format("Array length is too long ({} > maximum length {})", count, MAX_ARRAY_LEN)));
}

errors::Error too_nested_error(size_t nesting) {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "TooNestedError",
      fmt::format("Value is too nested (nested {} levels deep > maximum nesting {})", nesting,
                  MAX_NESTING)));
}

errors::Error value_too_large_error(uint64_t size) {
  return errors::into_error(errors::ErrorMetadata::bad_request(
      "ValueTooLargeError", fmt::format("Value is too large ({} > maximum size {})",
                                        format_size(size), format_size(MAX_SYSTEM_SIZE))));
}

}  // namespace quorva::value
