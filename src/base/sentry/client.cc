#include "base/sentry/client.h"

#include <random>

#include "base/json/json.h"
#include "base/sentry/envelope.h"

namespace quorva::sentry {

Scope::Scope(const Scope& other) : tags_(other.tags()), user_id_(other.user_id()) {}

void Scope::set_user_id(std::string id) {
  std::lock_guard lock(mu_);
  user_id_ = std::move(id);
}

std::optional<std::string> Scope::user_id() const {
  std::lock_guard lock(mu_);
  return user_id_;
}

void Scope::set_tag(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  tags_[std::move(key)] = std::move(value);
}

void Scope::remove_tag(const std::string& key) {
  std::lock_guard lock(mu_);
  tags_.erase(key);
}

std::map<std::string, std::string> Scope::tags() const {
  std::lock_guard lock(mu_);
  return tags_;
}

uint64_t thread_random_u64() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator();
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.random) options_.random = thread_random_u64;
  if (!options_.clock) {
    options_.clock = [] {
      auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
      return std::chrono::duration<double>(since_epoch).count();
    };
  }
  if (options_.dsn && !options_.transport) {
    options_.transport = std::make_shared<CurlTransport>(options_.dsn->envelope_url(),
                                                         options_.dsn->auth_header(kClientName));
  }
}

std::optional<Uuid> Client::capture_event(Event event, const Scope* scope) const {
  if (!is_enabled()) return std::nullopt;
  if (event.event_id.is_nil()) {
    uint64_t high = options_.random();
    uint64_t low = options_.random();
    event.event_id = Uuid::v4(high, low);
  }
  if (!event.timestamp) event.timestamp = options_.clock();
  if (!event.server_name) event.server_name = options_.server_name;
  if (!event.release) event.release = options_.release;
  if (!event.environment) event.environment = options_.environment;
  if (scope != nullptr) {
    // The event's own tags win over the scope's.
    for (auto& [key, value] : scope->tags()) event.tags.emplace(key, value);
    if (!event.user_id) event.user_id = scope->user_id();
  }
  Uuid id = event.event_id;
  options_.transport->send(make_envelope(event, options_.dsn));
  return id;
}

bool Client::flush(std::chrono::milliseconds timeout) const {
  return options_.transport == nullptr || options_.transport->flush(timeout);
}

Envelope make_envelope(const Event& event, const std::optional<Dsn>& dsn) {
  return event_envelope(event.event_id, event_to_json(event), dsn);
}

Envelope event_envelope(const Uuid& event_id, std::string_view payload,
                        const std::optional<Dsn>& dsn) {
  Envelope envelope{event_id, {}};
  std::string& out = envelope.body;
  {
    json::Writer w(out);
    w.begin_object().key("event_id").string(event_id.simple());
    if (dsn) w.key("dsn").string(dsn->to_string());
    w.end_object();
  }
  out.push_back('\n');
  {
    json::Writer w(out);
    w.begin_object()
        .key("type")
        .string("event")
        .key("length")
        .uint64(payload.size())
        .key("content_type")
        .string("application/json")
        .end_object();
  }
  out.push_back('\n');
  out += payload;
  out.push_back('\n');
  return envelope;
}

Hub::Hub(std::shared_ptr<const Client> client, std::shared_ptr<Scope> scope)
    : client_(std::move(client)), scope_(scope ? std::move(scope) : std::make_shared<Scope>()) {}

std::shared_ptr<Hub> Hub::fork() const {
  return std::make_shared<Hub>(client_, std::make_shared<Scope>(*scope_));
}

std::optional<Uuid> Hub::capture_event(Event event) const {
  if (client_ == nullptr) return std::nullopt;
  return client_->capture_event(std::move(event), scope_.get());
}

namespace {

std::mutex g_main_mu;
std::shared_ptr<Hub>& main_slot() {
  static auto* slot = new std::shared_ptr<Hub>();  // never destroyed: reports may run at exit
  return *slot;
}
thread_local std::shared_ptr<Hub> t_hub;

}  // namespace

void bind_main_hub(std::shared_ptr<Hub> hub) {
  std::lock_guard lock(g_main_mu);
  main_slot() = std::move(hub);
}

std::shared_ptr<Hub> main_hub() {
  std::lock_guard lock(g_main_mu);
  return main_slot();
}

std::shared_ptr<Hub> current_hub() {
  if (t_hub) return t_hub;
  return main_hub();
}

HubGuard::HubGuard(std::shared_ptr<Hub> hub) : previous_(std::move(t_hub)) {
  t_hub = std::move(hub);
}

HubGuard::~HubGuard() { t_hub = std::move(previous_); }

}  // namespace quorva::sentry
