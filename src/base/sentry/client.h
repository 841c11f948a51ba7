#pragma once
// The error tracker's client, its scope of tags and the per-thread context through which errors
// are reported.
//
// The process binds one main hub at start (`bind_main_hub`): a client, enabled only when it has a
// destination (a DSN), and the process-wide scope. Every thread reports through its current hub,
// which is the main hub unless another one has been entered on the thread (`HubGuard`). Code that
// hands work to another task or thread captures the spawner's context with `current_hub()` and
// enters it around the work with `HubGuard`, so that the work reports through its spawner's hub.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/sentry/dsn.h"
#include "base/sentry/protocol.h"
#include "base/sentry/transport.h"

namespace quorva::sentry {

// The name and version the client announces in its auth header.
inline constexpr std::string_view kClientName = "quorva-native/0.1.0";

// Tags that every event sent through a hub carries. Thread-safe.
class Scope {
 public:
  Scope() = default;
  Scope(const Scope& other);
  Scope& operator=(const Scope&) = delete;

  void set_tag(std::string key, std::string value);
  void remove_tag(const std::string& key);
  std::map<std::string, std::string> tags() const;
  // The user that events are attached to, by id only.
  void set_user_id(std::string id);
  std::optional<std::string> user_id() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> tags_;
  std::optional<std::string> user_id_;
};

struct ClientOptions {
  // No DSN: the client exists but sends nothing (`is_enabled()` is false).
  std::optional<Dsn> dsn;
  std::optional<std::string> release;
  std::optional<std::string> environment;
  std::optional<std::string> server_name;
  // Defaults to a `CurlTransport` to the DSN's envelope endpoint.
  std::shared_ptr<Transport> transport;
  // Random 64-bit values for event ids; defaults to a per-thread generator seeded by the OS.
  std::function<uint64_t()> random;
  // The wall clock in seconds since the Unix epoch; defaults to the system clock.
  std::function<double()> clock;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  // Whether the client has a destination to send to.
  bool is_enabled() const { return options_.dsn.has_value() && options_.transport != nullptr; }
  const ClientOptions& options() const { return options_; }

  // Completes the event (id when nil, timestamp, server name, release, environment, and the
  // scope's tags under the event's own) and queues it. The event id when the client is enabled,
  // none otherwise.
  std::optional<Uuid> capture_event(Event event, const Scope* scope = nullptr) const;

  // Waits for queued events, at most `timeout`.
  bool flush(std::chrono::milliseconds timeout) const;

 private:
  ClientOptions options_;
};

// The envelope of one event: the envelope header, one item header and the event JSON, each
// ended by a line feed.
Envelope make_envelope(const Event& event, const std::optional<Dsn>& dsn);

// A random 64-bit value from a per-thread generator seeded by the operating system.
uint64_t thread_random_u64();

class Hub {
 public:
  Hub(std::shared_ptr<const Client> client, std::shared_ptr<Scope> scope);

  // A hub for separate work: the same client and a copy of this hub's tags.
  std::shared_ptr<Hub> fork() const;

  // Null when no client was ever set up.
  const std::shared_ptr<const Client>& client() const { return client_; }
  Scope& scope() const { return *scope_; }

  // Sends the event with this hub's scope; none when there is no enabled client.
  std::optional<Uuid> capture_event(Event event) const;

 private:
  std::shared_ptr<const Client> client_;
  std::shared_ptr<Scope> scope_;
};

// Binds the process-wide hub (replacing any before it). Pass null to unbind.
void bind_main_hub(std::shared_ptr<Hub> hub);
// The process-wide hub, or null when none is bound.
std::shared_ptr<Hub> main_hub();
// The hub current on this thread: the one entered here, else the main hub; null when neither.
std::shared_ptr<Hub> current_hub();

// Makes `hub` current on this thread for the guard's lifetime, restoring the previous one after.
class HubGuard {
 public:
  explicit HubGuard(std::shared_ptr<Hub> hub);
  ~HubGuard();
  HubGuard(const HubGuard&) = delete;
  HubGuard& operator=(const HubGuard&) = delete;

 private:
  std::shared_ptr<Hub> previous_;
};

}  // namespace quorva::sentry
