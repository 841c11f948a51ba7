#pragma once
// The app of the server tests of bodies and their limits (fixtures/limits_app), bundled with the
// server library as the push tool does (a test that includes this is compiled with
// QUORVA_LIMITS_APP_BUNDLE, the bundle's directory), and pushed to a running server.
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "local_backend/tests/backend_server.h"

namespace quorva::local_backend::testing {

// The single-step push of the app's modules.
inline std::string limits_app_push(const std::string& admin_key) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("config").begin_object().key("functions").string("quorva/");
  w.key("authInfo").begin_array().end_array().end_object();
  w.key("modules").begin_array();
  for (const char* name : {"http.js", "bodies.js"}) {
    const std::string source = slurp(std::string(QUORVA_LIMITS_APP_BUNDLE) + "/" + name);
    EXPECT_FALSE(source.empty()) << name;
    w.begin_object().key("path").string(name).key("source").string(source);
    w.key("environment").string("isolate").end_object();
  }
  w.end_array();
  w.key("adminKey").string(admin_key).key("udfServerVersion").string("1.50.0");
  w.key("nodeDependencies").begin_array().end_array();
  w.end_object();
  return out;
}

// Pushes the app; the push's answer.
inline Reply push_limits_app(BackendServer& server) {
  return fetch(server.port(), "POST", "/api/push_config", {"Content-Type: application/json"},
               limits_app_push(server.admin_key()));
}

}  // namespace quorva::local_backend::testing
