#pragma once
// Removal of personal data from texts that go to logs and error reports.
#include <string>
#include <string_view>

namespace quorva::errors {

// The replacement of every e-mail address.
inline constexpr std::string_view kRedactedEmail = "*****@*****.***";

// Applies the redaction rules in order, each to the result of the one before:
//   1. everything from the first "Object:" to the last "Validator" (line feeds included) becomes
//      "Validator": validation messages print the offending value after "Object:";
//   2. every e-mail address becomes "*****@*****.***", whatever its letter case.
// Gives the text back as it is (moved, not copied) when no rule matches, and every text
// unchanged when the knob SHOW_PII_IN_ERRORS is true.
std::string redact_pii(std::string text);

}  // namespace quorva::errors
