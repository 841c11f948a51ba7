#pragma once
// The modules of tests/http_app as the build bundled them with our server library (a test that
// includes this is compiled with QUORVA_HTTP_APP_BUNDLE, the bundle's directory).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quorva::isolate::testing {

// The bundled text of `name` (a module, or its ".map").
inline std::string http_app_bundle(const std::string& name) {
  std::ifstream in(std::string(QUORVA_HTTP_APP_BUNDLE) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_FALSE(s.str().empty()) << name;
  return s.str();
}

}  // namespace quorva::isolate::testing
