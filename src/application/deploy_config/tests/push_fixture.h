#pragma once
// A whole application for push tests: the application fixture's database (SQLite or Postgres),
// real isolates, and the fixture's module store as the application's module storage, so that
// modules pushed through the fixture and packages uploaded by the application are one store.
// With `node_actions()` overridden, Node analyses and dependency builds reach a real executor.
#include <memory>
#include <optional>

#include "application/tests/application_fixture.h"

namespace quorva::application::testing {

class PushAppFixture : public ApplicationFixture {
 protected:
  void SetUp() override {
    ApplicationFixture::SetUp();
    ApplicationStorage storage = storages();
    storage.modules = store_;
    ApplicationInputs in = inputs(std::move(storage));
    if (auto node = node_actions()) in.node_actions = std::move(node);
    app_.emplace(run(Application::create(std::move(in))));
  }
  void TearDown() override {
    if (app_) {
      try {
        run(app_->shutdown());
      } catch (const errors::Error&) {
        // A failing shutdown is not what these tests check.
      }
    }
    app_.reset();
    ApplicationFixture::TearDown();
  }

  // None: the application has no Node executor.
  virtual std::shared_ptr<node_executor::NodeActions> node_actions() { return nullptr; }

  std::optional<Application> app_;
};

}  // namespace quorva::application::testing
