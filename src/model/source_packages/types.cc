#include "model/source_packages/types.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/error/error.h"
#include "common/knobs/knobs.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::model::source_packages {

namespace {

[[noreturn]] void out_of_range() {
  throw errors::Error("out of range integral type conversion attempted");
}

int64_t to_signed(uint64_t v) {
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out_of_range();
  return static_cast<int64_t>(v);
}
uint64_t to_unsigned(int64_t v) {
  if (v < 0) out_of_range();
  return static_cast<uint64_t>(v);
}

constexpr std::string_view kNodeVersions[] = {"18", "20", "22", "24"};

}  // namespace

std::string format_binary_size(uint64_t bytes) {
  static constexpr std::string_view kUnits[] = {"B",   "KiB", "MiB", "GiB", "TiB",
                                                "PiB", "EiB", "ZiB", "YiB"};
  double size = static_cast<double>(bytes);
  size_t unit = 0;
  while (std::fabs(size) >= 1024.0 && unit + 1 < std::size(kUnits)) {
    size /= 1024.0;
    ++unit;
  }
  double whole;
  double fraction = std::modf(size, &whole);
  if (std::fabs(fraction) <= std::ldexp(1.0, -52))
    return fmt::format("{:.0f} {}", size, kUnits[unit]);
  return fmt::format("{:.2f} {}", size, kUnits[unit]);
}

void PackageSize::verify_size() const {
  const uint64_t max_zipped = common::knobs::MAX_ZIPPED_PACKAGES_SIZE.get();
  if (zipped_size_bytes >= max_zipped) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "ModulesTooLarge",
        fmt::format("Total module size exceeded the zipped maximum ({} > maximum size {})",
                    format_binary_size(zipped_size_bytes), format_binary_size(max_zipped))));
  }
  if (unzipped_size_bytes >= kMaxUnzippedPackagesSize) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "ModulesTooLarge",
        fmt::format("Total module size exceeded the unzipped maximum ({} > maximum size {})",
                    format_binary_size(unzipped_size_bytes),
                    format_binary_size(kMaxUnzippedPackagesSize))));
  }
}

std::string PackageSize::to_string() const {
  return fmt::format("(Zipped: {}, Unzipped, {})", zipped_size_bytes, unzipped_size_bytes);
}

PackageSize PackageSize::try_from(const SerializedPackageSize& s) {
  return PackageSize{to_unsigned(s.zipped_size_bytes), to_unsigned(s.unzipped_size_bytes)};
}

SerializedPackageSize PackageSize::to_serialized() const {
  return SerializedPackageSize{to_signed(zipped_size_bytes), to_signed(unzipped_size_bytes)};
}

NodeVersion node_version_from_str(std::string_view text) {
  for (size_t i = 0; i < std::size(kNodeVersions); ++i) {
    if (text == kNodeVersions[i]) return static_cast<NodeVersion>(i);
  }
  throw errors::Error(fmt::format("Invalid node version: {}", text));
}

std::string_view to_string(NodeVersion v) { return kNodeVersions[static_cast<size_t>(v)]; }

NodeVersionDiff NodeVersionDiff::try_from(const SerializedNodeVersionDiff& s) {
  NodeVersionDiff d;
  if (s.previous_version.has_value())
    d.previous_version = node_version_from_str(*s.previous_version);
  if (s.next_version.has_value()) d.next_version = node_version_from_str(*s.next_version);
  return d;
}

SerializedNodeVersionDiff NodeVersionDiff::to_serialized() const {
  SerializedNodeVersionDiff s;
  if (previous_version.has_value()) s.previous_version = std::string(to_string(*previous_version));
  if (next_version.has_value()) s.next_version = std::string(to_string(*next_version));
  return s;
}

SourcePackage SourcePackage::from_serialized(SerializedSourcePackage s) {
  common::types::ObjectKey key = common::types::ObjectKey::try_from(std::move(s.storage_key));
  value::Sha256Digest digest = value::Sha256Digest::try_from(s.sha256.bytes);
  std::optional<ExternalDepsPackageId> external;
  if (s.external_package_id.has_value()) {
    external = ExternalDepsPackageId::from_str(*s.external_package_id);
  }
  PackageSize size;
  if (s.package_size.has_value()) size = PackageSize::try_from(*s.package_size);
  std::optional<NodeVersion> node;
  if (s.node_version.has_value()) node = node_version_from_str(*s.node_version);
  return SourcePackage{std::move(key), digest, external, size, node};
}

SerializedSourcePackage SourcePackage::to_serialized() const {
  SerializedSourcePackage s;
  s.storage_key = storage_key.as_str();
  s.sha256 = value::ByteBuf{sha256.to_vec()};
  if (external_deps_package_id.has_value()) {
    s.external_package_id = external_deps_package_id->to_string();
  }
  s.package_size = package_size.to_serialized();
  if (node_version.has_value()) s.node_version = std::string(to_string(*node_version));
  return s;
}

}  // namespace quorva::model::source_packages
