#include "lumivar/schema/document.h"

#include <arpa/inet.h>

#include "base/text/quote.h"
#include "lumivar/common/binary.h"
#include "lumivar/common/vint.h"
#include "lumivar/fastfield_codecs/monotonic_mapping.h"

namespace quorva::lumivar {

unsigned __int128 IpAddr::to_u128() const {
  unsigned __int128 v = 0;
  for (uint8_t b : octets) v = (v << 8) | b;
  return v;
}

std::string value_debug_string(const Value& v) {
  struct V {
    std::string operator()(const std::string& s) const { return "Str(" + text::debug_quote(s) + ")"; }
    std::string operator()(const PreTokenizedString& p) const {
      return "PreTokStr(PreTokenizedString { text: " + text::debug_quote(p.text) + ", tokens: [" +
             std::to_string(p.tokens.size()) + " tokens] })";
    }
    std::string operator()(uint64_t u) const { return "U64(" + std::to_string(u) + ")"; }
    std::string operator()(int64_t i) const { return "I64(" + std::to_string(i) + ")"; }
    std::string operator()(double d) const {
      std::string s;
      json::write_double_plain(s, d);
      return "F64(" + s + ")";
    }
    std::string operator()(bool b) const { return std::string("Bool(") + (b ? "true" : "false") + ")"; }
    std::string operator()(const DateTime& d) const { return "Date(" + d.rfc3339() + ")"; }
    std::string operator()(const Facet& f) const { return "Facet(" + f.debug_string() + ")"; }
    std::string operator()(const Bytes& b) const {
      std::string s = "Bytes([";
      for (size_t i = 0; i < b.bytes.size(); ++i) s += (i ? ", " : "") + std::to_string(b.bytes[i]);
      return s + "])";
    }
    std::string operator()(const json::Object& o) const { return "JsonObject(" + json::to_string(json::Value(o)) + ")"; }
    std::string operator()(const IpAddr& a) const {
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, a.octets.data(), buf, sizeof buf);
      return std::string("IpAddr(") + buf + ")";
    }
  };
  return std::visit(V{}, v);
}

namespace {

void append_str(std::vector<uint8_t>& out, std::string_view s) { append_len_prefixed(out, s); }

}  // namespace

void serialize_value(const Value& v, std::vector<uint8_t>& out) {
  switch (v.index()) {
    case 0:
      out.push_back(0);
      append_str(out, std::get<std::string>(v));
      return;
    case 1:
      out.push_back(7);
      out.push_back(0);
      append_str(out, std::get<PreTokenizedString>(v).to_json());
      return;
    case 2:
      out.push_back(1);
      append_u64_le(out, std::get<uint64_t>(v));
      return;
    case 3:
      out.push_back(2);
      append_u64_le(out, static_cast<uint64_t>(std::get<int64_t>(v)));
      return;
    case 4:
      out.push_back(6);
      append_u64_le(out, f64_to_u64(std::get<double>(v)));
      return;
    case 5:
      out.push_back(9);
      out.push_back(std::get<bool>(v) ? 1 : 0);
      return;
    case 6:
      out.push_back(5);
      append_u64_le(out, static_cast<uint64_t>(std::get<DateTime>(v).micros));
      return;
    case 7:
      out.push_back(3);
      append_str(out, std::get<Facet>(v).encoded);
      return;
    case 8: {
      out.push_back(4);
      const auto& b = std::get<Bytes>(v).bytes;
      vint_serialize_into_vec(b.size(), out);
      append_bytes(out, b);
      return;
    }
    case 9:
      out.push_back(8);
      append_bytes(out, json::to_string(json::Value(std::get<json::Object>(v))));
      return;
    case 10: {
      out.push_back(10);
      const auto& o = std::get<IpAddr>(v).octets;
      for (int i = 15; i >= 0; --i) out.push_back(o[static_cast<size_t>(i)]);
      return;
    }
  }
}

const Value* Document::get_first(Field f) const {
  for (const FieldValue& fv : values_) {
    if (fv.field == f) return &fv.value;
  }
  return nullptr;
}

void Document::serialize_stored(const Schema& schema, std::vector<uint8_t>& out) const {
  uint64_t n = 0;
  for (const FieldValue& fv : values_) n += schema.get_field_entry(fv.field).is_stored();
  vint_serialize_into_vec(n, out);
  for (const FieldValue& fv : values_) {
    if (!schema.get_field_entry(fv.field).is_stored()) continue;
    append_u32_le(out, fv.field.id);
    if (auto* p = std::get_if<PreTokenizedString>(&fv.value)) {
      out.push_back(0);
      append_str(out, p->text);
    } else {
      serialize_value(fv.value, out);
    }
  }
}

}  // namespace quorva::lumivar
