// What the endpoint tests share: a whole application on the fixture's store, served by the router
// on loopback with an admin key and a read-only key, and the server's answers with their bodies
// read as JSON.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "application/tests/application_fixture.h"
#include "base/json/json.h"
#include "common/http/tests/test_server.h"
#include "errors/error_chain.h"
#include "local_backend/app_state.h"
#include "local_backend/router.h"

namespace quorva::local_backend::testing {

struct Answer {
  long status = 0;
  std::string body;
  json::Value json;
  common::http::testing::ClientResponse raw;

  std::string code() const { return string_member("code"); }
  std::string message() const { return string_member("message"); }
  // A member of the body's object when it is a string, else "".
  std::string string_member(std::string_view key) const {
    const json::Value* v = json.is_object() ? json.find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : "";
  }
  // A member of the body's object as JSON text, "<absent>" when there is none.
  std::string at(std::string_view key) const {
    const json::Value* v = json.is_object() ? json.find(key) : nullptr;
    return v ? json::to_string(*v) : "<absent>";
  }
};

// The answer to a request, its body parsed when it is JSON.
inline Answer answer_of(common::http::testing::ClientResponse res) {
  Answer a;
  a.status = res.status;
  a.body = res.body;
  try {
    a.json = json::parse(a.body);
  } catch (const errors::Error&) {
  }
  a.raw = std::move(res);
  return a;
}

class EndpointFixture : public application::testing::ApplicationFixture {
 protected:
  // Starts the application over `in` and the router in front of it.
  void serve(application::ApplicationInputs in, std::string instance = "app-test") {
    state_.emplace(LocalAppState{run(application::Application::create(std::move(in))),
                                 "http://127.0.0.1:3210", "http://127.0.0.1:3211",
                                 std::move(instance), ShutdownBroadcast()});
    server_.emplace(router(*state_));
    const auto now = std::chrono::system_clock::now();
    admin_key_ = broker_.issue_admin_key(common::identity::MemberId{0}, now);
    read_only_key_ = broker_.issue_key(common::identity::MemberId{0}, true, now);
  }
  void TearDown() override {
    server_.reset();
    if (state_) {
      try {
        run(state_->shutdown());
      } catch (const errors::Error&) {
      }
    }
    state_.reset();
    ApplicationFixture::TearDown();
  }

  std::optional<LocalAppState> state_;
  std::optional<common::http::testing::TestServer> server_;
  std::string admin_key_, read_only_key_;
};

}  // namespace quorva::local_backend::testing
