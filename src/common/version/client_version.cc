#include "common/version/client_version.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/error/error.h"
#include "common/version/deprecation_threshold.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::common::version {
namespace {

using Kind = ClientType::Kind;

struct KnownName {
  std::string_view text;
  Kind kind;
};
// Text forms first, in the order of the kinds; then the extra names accepted when parsing.
constexpr std::array<KnownName, 14> kKnownNames = {{
    {"python", Kind::Python},
    {"npm-cli", Kind::NpmCli},
    {"create-quorva", Kind::CreateQuorva},
    {"npm", Kind::Npm},
    {"actions", Kind::Actions},
    {"rust", Kind::Rust},
    {"streaming-import", Kind::StreamingImport},
    {"airbyte-export", Kind::AirbyteExport},
    {"fivetran-import", Kind::FivetranImport},
    {"fivetran-export", Kind::FivetranExport},
    {"dashboard", Kind::Dashboard},
    {"swift", Kind::Swift},
    {"kotlin", Kind::Kotlin},
    {"python-quorva", Kind::Python},
}};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split_dashes(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t dash = text.find('-', start);
    if (dash == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, dash - start));
    start = dash + 1;
  }
}

// The pieces [begin, end) joined with "-": a view into the original text, since the pieces are
// consecutive views of it.
std::string_view joined(const std::vector<std::string_view>& pieces, size_t begin, size_t end) {
  const char* first = pieces[begin].data();
  const char* last = pieces[end - 1].data() + pieces[end - 1].size();
  return std::string_view(first, static_cast<size_t>(last - first));
}

struct Family {
  const VersionThreshold* threshold;
  std::string_view upgrade_instruction;
};

std::optional<Family> family_of(Kind kind) {
  const DeprecationThreshold& t = DEPRECATION_THRESHOLD();
  switch (kind) {
    case Kind::NpmCli:
    case Kind::Npm:
    case Kind::Actions:
      return Family{&t.npm,
                    "Update your Quorva npm version with `npx quorva update` or `npm update`."};
    case Kind::Python:
      return Family{&t.python,
                    "Update your Quorva python version with `pip install --upgrade quorva`."};
    case Kind::Rust:
      return Family{&t.rust,
                    "Update your Quorva rust version with `cargo update -p quorva` or by "
                    "updating `Cargo.toml`."};
    default:
      return std::nullopt;
  }
}

}  // namespace

ClientType ClientType::parse(std::string_view text) {
  std::string lower = ascii_lower(text);
  for (const KnownName& known : kKnownNames) {
    if (known.text == lower) return ClientType(known.kind);
  }
  return unrecognized(std::move(lower));
}

std::string ClientType::to_string() const {
  if (kind_ == Kind::Unrecognized) return name_;
  return std::string(kKnownNames[static_cast<size_t>(kind_)].text);
}

std::string ClientVersionIdent::to_string() const {
  if (const auto* v = semver()) return v->to_string();
  return std::get<Unrecognized>(v_).text;
}

ClientVersion ClientVersion::parse(std::string_view text) {
  std::vector<std::string_view> pieces = split_dashes(text);
  if (pieces.size() < 2) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "InvalidVersion",
        fmt::format("Failed to parse client version string: '{}'. Expected format is "
                    "{{client_name}}-{{semver}}, e.g. my-esolang-client-0.0.1",
                    text)));
  }
  // The shortest client name whose remainder is a version wins, so that a pre-release holding
  // "-" stays in the version ("npm-1.2.3-alpha.1").
  for (size_t k = 1; k < pieces.size(); ++k) {
    semver::Version version;
    try {
      version = semver::Version::parse(joined(pieces, k, pieces.size()));
    } catch (const semver::ParseError&) {
      continue;
    }
    return ClientVersion{ClientType::parse(joined(pieces, 0, k)), std::move(version)};
  }
  return ClientVersion{
      ClientType::parse(pieces[0]),
      ClientVersionIdent::Unrecognized{std::string(joined(pieces, 1, pieces.size()))}};
}

ClientVersion ClientVersion::unknown() {
  return ClientVersion{ClientType::unrecognized("unknown"),
                       ClientVersionIdent::Unrecognized{"unknownversion"}};
}

ClientVersion ClientVersion::from_path_param(semver::Version version,
                                             std::string_view request_path) {
  bool from_client_library = request_path.ends_with("/sync") || request_path.ends_with("/udf");
  return ClientVersion{ClientType(from_client_library ? Kind::Npm : Kind::NpmCli),
                       std::move(version)};
}

std::string ClientVersion::to_string() const {
  return fmt::format("{}-{}", client.to_string(), version.to_string());
}

ClientVersionState ClientVersion::current_state() const {
  std::optional<Family> family = family_of(client.kind());
  if (!family) return {};
  const semver::Version* v = version.semver();
  if (v == nullptr || *v <= family->threshold->unsupported) {
    return {ClientVersionState::Kind::Unsupported,
            fmt::format("The Quorva {} package at version {} is no longer supported. {}",
                        client.to_string(), version.to_string(), family->upgrade_instruction)};
  }
  if (*v <= family->threshold->upgrade_required) {
    return {ClientVersionState::Kind::UpgradeRequired,
            fmt::format("The Quorva {} package at {} is deprecated and will no longer be "
                        "supported soon. When this version is no longer supported, requests to "
                        "Quorva will fail, so it is best to upgrade and redeploy your application "
                        "as soon as possible. {}",
                        client.to_string(), version.to_string(), family->upgrade_instruction)};
  }
  return {};
}

value::ValueFormat ClientVersion::default_format() const {
  const semver::Version* v = version.semver();
  if (v != nullptr) {
    switch (client.kind()) {
      case Kind::NpmCli:
      case Kind::Npm:
      case Kind::Actions:
        if (*v < semver::Version{1, 4, 1, {}, {}}) return value::ValueFormat::EncodedJson;
        break;
      case Kind::Python:
        if (*v < semver::Version{0, 5, 0, {}, {}}) return value::ValueFormat::EncodedJson;
        break;
      default:
        break;
    }
  }
  return value::ValueFormat::CleanJson;
}

}  // namespace quorva::common::version
