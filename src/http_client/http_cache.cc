#include "http_client/http_cache.h"

#include <date/date.h>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <vector>

namespace quorva::http_client {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Cache-Control directives: lower-case names, values without quotes.
std::vector<std::pair<std::string, std::string>> directives(
    const authentication::ProviderResponse& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : r.headers) {
    if (lower(name) != "cache-control") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty()) continue;
      const size_t eq = item.find('=');
      std::string v(eq == std::string_view::npos ? "" : trim(item.substr(eq + 1)));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.emplace_back(lower(trim(item.substr(0, eq))), std::move(v));
    }
  }
  return out;
}

std::optional<int64_t> seconds_value(const std::string& v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return std::nullopt;
  return n;
}

// An HTTP date (IMF-fixdate); none otherwise.
std::optional<Clock::time_point> http_date(std::string_view text) {
  std::istringstream in{std::string(text)};
  date::sys_seconds t;
  in >> date::parse("%a, %d %b %Y %H:%M:%S GMT", t);
  if (in.fail()) return std::nullopt;
  return Clock::time_point(t);
}

}  // namespace

std::optional<std::chrono::seconds> cacheable_lifetime(const authentication::ProviderResponse& r,
                                                       Clock::time_point now) {
  // Statuses cacheable by default (RFC 9110 15.1) that we can serve whole.
  static constexpr uint16_t kCacheable[] = {200, 203, 204, 300, 301, 308, 404, 405, 410, 414, 501};
  if (std::find(std::begin(kCacheable), std::end(kCacheable), r.status) == std::end(kCacheable)) {
    return std::nullopt;
  }
  std::optional<int64_t> max_age, s_maxage;
  bool no_cache = false;
  for (const auto& [name, value] : directives(r)) {
    if (name == "no-store" || name == "private") return std::nullopt;
    if (name == "no-cache") no_cache = true;
    if (name == "max-age") max_age = seconds_value(value);
    if (name == "s-maxage") s_maxage = seconds_value(value);
  }
  if (no_cache) return std::chrono::seconds(0);
  int64_t age = 0;
  if (std::optional<std::string_view> a = r.header("age")) {
    age = seconds_value(std::string(trim(*a))).value_or(0);
  }
  auto remaining = [&](int64_t lifetime) {
    return std::chrono::seconds(std::max<int64_t>(lifetime - age, 0));
  };
  if (s_maxage) return remaining(*s_maxage);
  if (max_age) return remaining(*max_age);
  const std::optional<std::string_view> date_header = r.header("date");
  const Clock::time_point date = date_header ? http_date(*date_header).value_or(now) : now;
  if (std::optional<std::string_view> expires = r.header("expires")) {
    const std::optional<Clock::time_point> e = http_date(*expires);
    if (!e || *e <= date) return std::chrono::seconds(0);
    return remaining(std::chrono::duration_cast<std::chrono::seconds>(*e - date).count());
  }
  if (std::optional<std::string_view> lm = r.header("last-modified")) {
    if (std::optional<Clock::time_point> m = http_date(*lm); m && *m < date) {
      return remaining(std::chrono::duration_cast<std::chrono::seconds>(date - *m).count() / 10);
    }
  }
  // Nothing says how long it stays fresh: keep it only for revalidation.
  return std::chrono::seconds(0);
}

uint64_t ResponseStore::weigh(const std::string& key, const StoredResponse& value) {
  uint64_t w = key.size() + value.response.body.size();
  for (const auto& [k, v] : value.response.headers) w += k.size() + v.size() + 4;
  return std::min<uint64_t>(w, 4'294'967'295ULL);
}

std::shared_ptr<const StoredResponse> ResponseStore::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  return it->second.value;
}

void ResponseStore::put(const std::string& key, std::shared_ptr<const StoredResponse> value) {
  const uint64_t w = weigh(key, *value);
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    total_ -= it->second.weight;
    lru_.erase(it->second.lru);
    entries_.erase(it);
  }
  if (w > capacity_) return;
  while (total_ + w > capacity_ && !lru_.empty()) {
    auto victim = entries_.find(lru_.back());
    total_ -= victim->second.weight;
    entries_.erase(victim);
    lru_.pop_back();
  }
  lru_.push_front(key);
  entries_.emplace(key, Entry{std::move(value), w, lru_.begin()});
  total_ += w;
}

void ResponseStore::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    total_ -= it->second.weight;
    lru_.erase(it->second.lru);
    entries_.erase(it);
  }
}

uint64_t ResponseStore::weight() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace quorva::http_client
