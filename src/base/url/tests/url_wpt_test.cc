// The web-platform-tests URL data: every parsing case and every setter case, compared field by
// field with what a browser's `URL` object shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json/json.h"
#include "base/url/url.h"

namespace quorva::url {
namespace {
namespace url_wpt_test {

std::string read_data(const char* name) {
  auto path = std::filesystem::path(QUORVA_URL_TEST_DATA) / name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of a `URL` object.
std::string field(const Url& u, std::string_view name) {
  if (name == "href") return u.href();
  if (name == "protocol") return std::string(u.scheme()) + ":";
  if (name == "username") return std::string(u.username());
  if (name == "password") return std::string(u.password());
  if (name == "hostname") return std::string(u.host());
  if (name == "port") return u.port() ? std::to_string(*u.port()) : "";
  if (name == "host") {
    return std::string(u.host()) + (u.port() ? ":" + std::to_string(*u.port()) : "");
  }
  if (name == "pathname") return std::string(u.path());
  if (name == "search") {
    auto q = u.query();
    return q && !q->empty() ? "?" + std::string(*q) : "";
  }
  if (name == "hash") {
    auto f = u.fragment();
    return f && !f->empty() ? "#" + std::string(*f) : "";
  }
  if (name == "origin") return "";
  ADD_FAILURE() << "unknown field " << name;
  return "";
}

TEST(UrlWpt, ParsesEveryCase) {
  const json::Value data = json::parse(read_data("urltestdata.json"));
  size_t cases = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;  // comments
    const auto& c = item.as_object();
    const std::string& input = c.find("input")->as_string();
    const json::Value* base_text = c.find("base");
    SCOPED_TRACE("input " + input + " base " +
                 (base_text && base_text->is_string() ? base_text->as_string() : "(none)"));
    ++cases;
    std::optional<Url> base;
    if (base_text && base_text->is_string()) {
      base = Url::parse(base_text->as_string());
      if (!base) {
        EXPECT_TRUE(c.find("failure")) << "base does not parse";
        continue;
      }
    }
    auto url = Url::parse(input, base ? &*base : nullptr);
    if (c.find("failure")) {
      EXPECT_FALSE(url) << url->href();
      continue;
    }
    ASSERT_TRUE(url);
    for (const char* name : {"href", "protocol", "username", "password", "host", "hostname", "port",
                             "pathname", "search", "hash"}) {
      const json::Value* want = c.find(name);
      if (want) {
        EXPECT_EQ(field(*url, name), want->as_string()) << name;
      }
    }
    // A serialization parses back to itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->href(), url->href());
  }
  EXPECT_GT(cases, 600u);
}

// Cases where the standard changed after this data was written (a hostname with ":" is refused;
// file paths keep their leading empty segments): the href that the current rules, and Node 20's
// URL, give instead.
struct Revised {
  const char* setter;
  const char* href;
  const char* value;
  const char* now;
};
const Revised kRevised[] = {
    {"hostname", "http://example.net/path", "example.com:8080", "http://example.net/path"},
    {"hostname", "http://example.net:8080/path", "example.com:", "http://example.net:8080/path"},
    {"pathname", "file:///unicorn", "//\\/", "file://////"},
    {"pathname", "file:///unicorn", "//monkey/..//", "file://///"},
    {"pathname", "file://monkey/", "\\\\", "file://monkey//"},
};

TEST(UrlWpt, SettersMatch) {
  const json::Value data = json::parse(read_data("setters_tests.json"));
  size_t cases = 0;
  for (const auto& [setter, list] : data.as_object().members()) {
    if (setter == "comment") continue;
    for (const auto& item : list.as_array()) {
      const auto& c = item.as_object();
      const std::string& href = c.find("href")->as_string();
      const std::string& value = c.find("new_value")->as_string();
      SCOPED_TRACE(setter + " of " + href + " to " + value);
      ++cases;
      auto url = Url::parse(href);
      ASSERT_TRUE(url);
      if (setter == "protocol") url->set_protocol(value);
      if (setter == "username") url->set_username(value);
      if (setter == "password") url->set_password(value);
      if (setter == "host") url->set_host(value);
      if (setter == "hostname") url->set_hostname(value);
      if (setter == "port") url->set_port(value);
      if (setter == "pathname") url->set_pathname(value);
      if (setter == "search") url->set_search(value);
      if (setter == "hash") url->set_hash(value);
      const Revised* revised = nullptr;
      for (const auto& r : kRevised) {
        if (setter == r.setter && href == r.href && value == r.value) revised = &r;
      }
      if (revised) {
        EXPECT_EQ(url->href(), revised->now);
        continue;
      }
      for (const auto& [name, want] : c.find("expected")->as_object().members()) {
        EXPECT_EQ(field(*url, name), want.as_string()) << name;
      }
    }
  }
  EXPECT_GT(cases, 190u);
}

}  // namespace url_wpt_test
}  // namespace
}  // namespace quorva::url
