#pragma once
// The second step of a registry change. A registry's `begin_update` checks a write and prepares
// its change without touching anything; applying the prepared change cannot fail. A write first
// prepares the changes of every registry it touches, then applies them all, so a refused write
// changes nothing anywhere.
#include <optional>
#include <utility>

namespace quorva::database {

// `Registry` must make this class a friend and have `void apply(const Change&)`. No change (a
// write to a table the registry does not follow) applies as nothing.
template <class Registry, class Change>
class PreparedUpdate {
 public:
  PreparedUpdate(Registry* registry, std::optional<Change> change)
      : registry_(registry), change_(std::move(change)) {}

  // Applies the change, if any, and returns it.
  std::optional<Change> apply() && {
    if (change_) registry_->apply(*change_);
    return std::move(change_);
  }
  const std::optional<Change>& change() const noexcept { return change_; }

 private:
  Registry* registry_;
  std::optional<Change> change_;
};

}  // namespace quorva::database
