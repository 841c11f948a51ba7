#include "base/encoding/decoder.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <array>
#include <map>
#include <vector>

#include "base/encoding/labels.h"
#include "base/text/utf8.h"

namespace quorva::encoding {

namespace {

class Utf8 final : public Decoder {
 public:
  Utf8(bool fatal, bool strip_bom) : Decoder(fatal, strip_bom) {}

 private:
  bool decode_chunk(std::string_view bytes, bool last, std::string& out) override {
    return utf8_.decode(bytes, last, out, fatal_);
  }
  std::string_view bom() const override { return "\xEF\xBB\xBF"; }
  text::Utf8Decoder utf8_;
};

class Utf16 final : public Decoder {
 public:
  Utf16(bool big_endian, bool fatal, bool strip_bom)
      : Decoder(fatal, strip_bom), big_endian_(big_endian) {}

 private:
  bool decode_chunk(std::string_view bytes, bool last, std::string& out) override {
    for (char ch : bytes) {
      const auto b = static_cast<unsigned char>(ch);
      if (!lead_byte_) {
        lead_byte_ = b;
        continue;
      }
      const char16_t unit = big_endian_ ? static_cast<char16_t>(*lead_byte_ << 8 | b)
                                        : static_cast<char16_t>(b << 8 | *lead_byte_);
      lead_byte_.reset();
      if (lead_surrogate_) {
        const char16_t lead = *lead_surrogate_;
        lead_surrogate_.reset();
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          text::append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
          continue;
        }
        if (!error(out)) return false;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        lead_surrogate_ = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (!error(out)) return false;
      } else {
        text::append_utf8(out, unit);
      }
    }
    if (last && (lead_byte_ || lead_surrogate_)) {
      lead_byte_.reset();
      lead_surrogate_.reset();
      return error(out);
    }
    return true;
  }
  std::string_view bom() const override { return big_endian_ ? "\xFE\xFF" : "\xFF\xFE"; }
  bool error(std::string& out) {
    if (fatal_) return false;
    text::append_utf8(out, 0xFFFD);
    return true;
  }

  bool big_endian_;
  std::optional<unsigned char> lead_byte_;
  std::optional<char16_t> lead_surrogate_;
};

// Marks a byte that a single-byte table leaves unmapped.
constexpr char32_t kUnmapped = 0xFFFD;

// The single-byte encodings: bytes below 0x80 are ASCII, the others come from a table of 128.
class SingleByte final : public Decoder {
 public:
  SingleByte(const char32_t* high, bool fatal) : Decoder(fatal, false), high_(high) {}

 private:
  bool decode_chunk(std::string_view bytes, bool, std::string& out) override {
    for (char ch : bytes) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < 0x80) {
        out.push_back(ch);
      } else if (high_[b - 0x80] == kUnmapped && fatal_) {
        return false;
      } else {
        text::append_utf8(out, high_[b - 0x80]);
      }
    }
    return true;
  }
  const char32_t* high_;
};

constexpr std::array<char32_t, 128> make_user_defined() {
  std::array<char32_t, 128> t{};
  for (char32_t i = 0; i < 128; ++i) t[i] = 0xF780 + i;
  return t;
}
constexpr std::array<char32_t, 128> kUserDefined = make_user_defined();

constexpr std::array<char32_t, 128> make_iso_8859_16() {
  std::array<char32_t, 128> t{};
  for (char32_t i = 0; i < 32; ++i) t[i] = 0x80 + i;
  constexpr char32_t high[96] = {
      0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218,
      0x00AB, 0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D,
      0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0,
      0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB,
      0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6,
      0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1,
      0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC,
      0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x015B,
      0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};
  for (size_t i = 0; i < 96; ++i) t[32 + i] = high[i];
  return t;
}
constexpr std::array<char32_t, 128> kIso8859_16 = make_iso_8859_16();

struct CallbackContext {
  bool fatal;
  bool gb18030;
};

// Malformed input as one U+FFFD per error (ICU's own substitute would be U+001A for some
// tables), or a stop when fatal. The gb18030 decoder reads a lone 0x80 as U+20AC, which ICU's
// table does not.
void to_unicode_callback(const void* context, UConverterToUnicodeArgs* args, const char* code_units,
                         int32_t length, UConverterCallbackReason reason, UErrorCode* status) {
  if (reason > UCNV_IRREGULAR) return;
  const auto* c = static_cast<const CallbackContext*>(context);
  if (c->gb18030 && length == 1 && static_cast<unsigned char>(code_units[0]) == 0x80) {
    static const UChar kEuro = 0x20AC;
    *status = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &kEuro, 1, 0, status);
    return;
  }
  if (c->fatal) return;  // the error stands: the conversion stops
  static const UChar kReplacement = 0xFFFD;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

// GB18030-2022 gave 18 two-byte codes standard characters where the 2005 table of ICU 72 has
// private-use ones; each of those private-use code points comes from that one code only.
char16_t gb18030_2022(char16_t u) {
  if (u < 0xE78D || u > 0xE864) return u;
  switch (u) {
    case 0xE78D:
      return 0xFE10;
    case 0xE78E:
      return 0xFE12;
    case 0xE78F:
      return 0xFE11;
    case 0xE790:
      return 0xFE13;
    case 0xE791:
      return 0xFE14;
    case 0xE792:
      return 0xFE15;
    case 0xE793:
      return 0xFE16;
    case 0xE794:
      return 0xFE17;
    case 0xE795:
      return 0xFE18;
    case 0xE796:
      return 0xFE19;
    case 0xE81E:
      return 0x9FB4;
    case 0xE826:
      return 0x9FB5;
    case 0xE82B:
      return 0x9FB6;
    case 0xE82C:
      return 0x9FB7;
    case 0xE832:
      return 0x9FB8;
    case 0xE843:
      return 0x9FB9;
    case 0xE854:
      return 0x9FBA;
    case 0xE864:
      return 0x9FBB;
    default:
      return u;
  }
}

// The single-byte encodings whose tables come from ICU, by their ICU names.
constexpr std::string_view kIcuSingleByte[] = {
    "ibm866",       "iso-8859-2",    "iso-8859-3",   "iso-8859-4",   "iso-8859-5",   "iso-8859-6",
    "iso-8859-7",   "iso-8859-8",    "iso-8859-10",  "iso-8859-13",  "iso-8859-14",  "iso-8859-15",
    "koi8-r",       "koi8-u",        "macintosh",    "windows-874",  "windows-1250", "windows-1251",
    "windows-1252", "windows-1253",  "windows-1254", "windows-1255", "windows-1256", "windows-1257",
    "windows-1258", "x-mac-cyrillic"};

using HighTable = std::array<char32_t, 128>;

// Bytes 0x80 to 0xFF of `name` as ICU decodes each alone; unmapped where ICU fails.
HighTable read_icu_table(std::string_view name) {
  HighTable table;
  table.fill(kUnmapped);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(std::string(name).c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) return table;
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  for (int b = 0x80; b < 0x100; ++b) {
    const char byte = static_cast<char>(b);
    const char* source = &byte;
    UChar unit[2];
    UChar* target = unit;
    status = U_ZERO_ERROR;
    ucnv_reset(converter);
    ucnv_toUnicode(converter, &target, unit + 2, &source, &byte + 1, nullptr, true, &status);
    if (U_SUCCESS(status) && target == unit + 1) table[b - 0x80] = unit[0];
  }
  ucnv_close(converter);
  return table;
}

// ICU's tables with the standard's index laid over them: ICU's IBM 866 swaps 0x1A, 0x1C and
// 0x7F (below 0x80 every single-byte encoding reads ASCII, see `SingleByte`), its windows-874
// maps 0xDB-0xDE and 0xFC-0xFF to private-use characters the standard leaves unmapped, and its
// windows-1255 lacks 0xCA (U+05BA). Read once per process.
const HighTable* icu_single_byte_table(std::string_view name) {
  static const std::map<std::string_view, HighTable> tables = [] {
    std::map<std::string_view, HighTable> t;
    for (std::string_view n : kIcuSingleByte) t.emplace(n, read_icu_table(n));
    HighTable& thai = t.at("windows-874");
    for (int b : {0xDB, 0xDC, 0xDD, 0xDE, 0xFC, 0xFD, 0xFE, 0xFF}) thai[b - 0x80] = kUnmapped;
    t.at("windows-1255")[0xCA - 0x80] = 0x05BA;
    return t;
  }();
  auto it = tables.find(name);
  return it == tables.end() ? nullptr : &it->second;
}

class Icu final : public Decoder {
 public:
  Icu(UConverter* converter, bool fatal, bool gb18030)
      : Decoder(fatal, false), converter_(converter), callback_{fatal, gb18030} {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter_, to_unicode_callback, &callback_, nullptr, nullptr, &status);
  }
  ~Icu() override { ucnv_close(converter_); }

 private:
  bool decode_chunk(std::string_view bytes, bool last, std::string& out) override {
    const char* source = bytes.data();
    const char* source_end = source + bytes.size();
    std::vector<UChar> units(bytes.size() * 2 + 16);
    for (;;) {
      UChar* target = units.data();
      UErrorCode status = U_ZERO_ERROR;
      ucnv_toUnicode(converter_, &target, units.data() + units.size(), &source, source_end, nullptr,
                     last, &status);
      append_units(units.data(), target, out);
      if (status == U_BUFFER_OVERFLOW_ERROR) continue;
      if (U_FAILURE(status)) {
        ucnv_reset(converter_);
        return false;
      }
      return true;
    }
  }
  void append_units(const UChar* p, const UChar* end, std::string& out) {
    for (; p < end; ++p) {
      char16_t u = callback_.gb18030 ? gb18030_2022(*p) : *p;
      if (pending_lead_) {
        char16_t lead = *pending_lead_;
        pending_lead_.reset();
        if (u >= 0xDC00 && u <= 0xDFFF) {
          text::append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (u - 0xDC00));
          continue;
        }
        text::append_utf8(out, 0xFFFD);
      }
      if (u >= 0xD800 && u <= 0xDBFF) {
        pending_lead_ = u;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        text::append_utf8(out, 0xFFFD);
      } else {
        text::append_utf8(out, u);
      }
    }
  }
  UConverter* converter_;
  CallbackContext callback_;
  std::optional<char16_t> pending_lead_;
};

}  // namespace

std::unique_ptr<Decoder> Decoder::create(std::string_view name, bool fatal, bool ignore_bom) {
  if (name == "utf-8") return std::make_unique<Utf8>(fatal, !ignore_bom);
  if (name == "utf-16le") return std::make_unique<Utf16>(false, fatal, !ignore_bom);
  if (name == "utf-16be") return std::make_unique<Utf16>(true, fatal, !ignore_bom);
  if (name == "x-user-defined") return std::make_unique<SingleByte>(kUserDefined.data(), fatal);
  if (name == "iso-8859-16") return std::make_unique<SingleByte>(kIso8859_16.data(), fatal);
  if (name == "replacement" || encoding_for_label(name) != name) return nullptr;
  // ICU knows every other name of the table (ISO-8859-8-I is ISO-8859-8 read in logical order,
  // which a decoder does not see; GBK is decoded as gb18030).
  if (const HighTable* table = icu_single_byte_table(name == "iso-8859-8-i" ? "iso-8859-8" : name))
    return std::make_unique<SingleByte>(table->data(), fatal);
  const bool gb18030 = name == "gb18030" || name == "gbk";
  std::string icu_name = name == "iso-8859-8-i" ? "iso-8859-8"
                         : gb18030              ? "gb18030"
                                                : std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(icu_name.c_str(), &status);
  if (U_FAILURE(status) || converter == nullptr) return nullptr;
  return std::unique_ptr<Decoder>(new Icu(converter, fatal, gb18030));
}

bool Decoder::decode(std::string_view bytes, bool last, std::string& out) {
  if (!started_ && strip_bom_) {
    // The mark may arrive split across chunks; hold back a prefix of it until it is whole.
    pending_.append(bytes);
    std::string_view held = pending_;
    const std::string_view mark = bom();
    if (held.size() < mark.size() && mark.substr(0, held.size()) == held && !last) return true;
    started_ = true;
    if (held.substr(0, mark.size()) == mark) held.remove_prefix(mark.size());
    std::string data(held);
    pending_.clear();
    return decode_chunk(data, last, out);
  }
  started_ = true;
  return decode_chunk(bytes, last, out);
}

bool Decoder::max_utf8_length(size_t input_size, size_t& out) {
  // A byte gives at most three bytes of UTF-8 (U+FFFD or a BMP character); held-back bytes of
  // earlier chunks add at most 4 characters of 4 bytes.
  if (input_size > (SIZE_MAX - 16) / 3) return false;
  out = input_size * 3 + 16;
  return true;
}

}  // namespace quorva::encoding
