#pragma once
// A private-to-the-process HTTP response cache by the rules of RFC 9111 as a shared cache:
// GET responses with a cacheable status are stored unless "no-store" or "private" forbids it;
// a stored response is fresh for its s-maxage, max-age, Expires - Date, or a tenth of its age
// since Last-Modified; a stale one with a validator (ETag, Last-Modified) is revalidated,
// "no-cache" forces that every time. Entries are keyed by method and URL and weighed by key and
// stored bytes; the store is bounded by total weight and evicts the least recently used.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "authentication/provider_http_client.h"

namespace quorva::http_client {

using Clock = std::chrono::system_clock;

struct StoredResponse {
  authentication::ProviderResponse response;
  Clock::time_point stored_at;
  // Freshness lifetime; zero when it must be revalidated before use.
  std::chrono::seconds lifetime{0};
};

// Whether the response may be stored, and for how long it stays fresh.
std::optional<std::chrono::seconds> cacheable_lifetime(const authentication::ProviderResponse& r,
                                                       Clock::time_point now);

class ResponseStore {
 public:
  explicit ResponseStore(uint64_t capacity_bytes) : capacity_(capacity_bytes) {}

  std::shared_ptr<const StoredResponse> get(const std::string& key);
  void put(const std::string& key, std::shared_ptr<const StoredResponse> value);
  void remove(const std::string& key);
  uint64_t weight() const;

 private:
  struct Entry {
    std::shared_ptr<const StoredResponse> value;
    uint64_t weight;
    std::list<std::string>::iterator lru;
  };
  static uint64_t weigh(const std::string& key, const StoredResponse& value);

  mutable std::mutex mu_;
  uint64_t capacity_;
  uint64_t total_ = 0;
  std::list<std::string> lru_;  // most recent first
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quorva::http_client
