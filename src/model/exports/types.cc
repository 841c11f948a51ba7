#include "model/exports/types.h"

#include <fmt/format.h>

#include <utility>

#include "base/error/error.h"
#include "base/json/record.h"
#include "common/component_refs/component_id_text.h"

namespace quorva::model::exports {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

SerializedExportFormat format_to_stored(const ExportFormat& f) {
  return SerializedZipExportFormat{f.include_storage};
}
ExportFormat format_from_stored(const SerializedExportFormat& f) {
  return ExportFormat{std::get<SerializedZipExportFormat>(f).include_storage};
}

ComponentId component_from_stored(const std::optional<std::string>& text) {
  return common::components::deserialize_from_string(text);
}

[[noreturn]] void wrong_state(std::string_view message) { throw errors::Error(std::string(message)); }

}  // namespace

std::string_view to_string(ExportRequestor r) noexcept {
  return r == ExportRequestor::CloudBackup ? "cloudBackup" : "snapshotExport";
}

std::string_view debug_string(ExportRequestor r) noexcept {
  return r == ExportRequestor::CloudBackup ? "CloudBackup" : "SnapshotExport";
}

ExportRequestor export_requestor_from_str(std::string_view text) {
  if (text == "snapshotExport") return ExportRequestor::SnapshotExport;
  if (text == "cloudBackup") return ExportRequestor::CloudBackup;
  throw errors::Error("Matching variant not found");
}

Export Export::in_progress(Timestamp start_ts) const {
  const auto* r = std::get_if<Requested>(&state_);
  if (r == nullptr) wrong_state("Can only begin an export that is requested");
  return Export(InProgress{start_ts, r->format, r->component, r->requestor, r->expiration_ts,
                           std::nullopt, std::nullopt});
}

Export Export::update_progress(std::string message) const {
  const auto* p = std::get_if<InProgress>(&state_);
  if (p == nullptr) wrong_state("Can only update progress on an export that is InProgress");
  InProgress next = *p;
  next.progress_message = std::move(message);
  return Export(std::move(next));
}

Export Export::update_resumption_token(json::Object token) const {
  const auto* p = std::get_if<InProgress>(&state_);
  if (p == nullptr) wrong_state("Can only set resumption token on an export that is InProgress");
  InProgress next = *p;
  next.resumption_token = std::move(token);
  return Export(std::move(next));
}

Export Export::canceled(Timestamp canceled_ts) const {
  if (const auto* r = std::get_if<Requested>(&state_)) {
    return Export(Canceled{std::nullopt, canceled_ts, r->format, r->component, r->requestor});
  }
  if (const auto* p = std::get_if<InProgress>(&state_)) {
    return Export(Canceled{p->start_ts, canceled_ts, p->format, p->component, p->requestor});
  }
  wrong_state("Can only cancel an export that hasn't completed or failed");
}

Export Export::completed(Timestamp snapshot_ts, Timestamp complete_ts, ObjectKey zip_object_key,
                         uint64_t size) const {
  const auto* p = std::get_if<InProgress>(&state_);
  if (p == nullptr) wrong_state("Can only complete an export that is in_progress");
  if (snapshot_ts > complete_ts) {
    throw errors::Error(fmt::format("Condition failed: `snapshot_ts <= complete_ts` ({} vs {})",
                                    snapshot_ts.debug_string(), complete_ts.debug_string()));
  }
  return Export(Completed{snapshot_ts, complete_ts, p->expiration_ts, std::move(zip_object_key),
                          p->format, p->component, p->requestor, size});
}

std::string_view Export::state_name() const {
  return SerializedExport::kVariantNames[state_.index()];
}

const ExportRequestor& Export::requestor() const {
  return std::visit([](const auto& s) -> const ExportRequestor& { return s.requestor; }, state_);
}
const ComponentId& Export::component() const {
  return std::visit([](const auto& s) -> const ComponentId& { return s.component; }, state_);
}
const ExportFormat& Export::format() const {
  return std::visit([](const auto& s) -> const ExportFormat& { return s.format; }, state_);
}

SerializedExport to_serialized(const Export& e) {
  using E = Export;
  namespace cc = common::components;
  return std::visit(
      Overloaded{
          [](const E::Requested& r) -> SerializedExport {
            return stored::Requested{format_to_stored(r.format), cc::serialize_to_string(r.component),
                                     std::string(to_string(r.requestor)),
                                     static_cast<int64_t>(r.expiration_ts)};
          },
          [](const E::InProgress& p) -> SerializedExport {
            std::optional<json::Value> token;
            if (p.resumption_token.has_value()) token = json::Value(*p.resumption_token);
            return stored::InProgress{p.start_ts.nanos(),
                                      format_to_stored(p.format),
                                      cc::serialize_to_string(p.component),
                                      std::string(to_string(p.requestor)),
                                      static_cast<int64_t>(p.expiration_ts),
                                      p.progress_message,
                                      std::move(token)};
          },
          [](const E::Completed& c) -> SerializedExport {
            return stored::Completed{c.start_ts.nanos(),
                                     c.complete_ts.nanos(),
                                     static_cast<int64_t>(c.expiration_ts),
                                     c.zip_object_key.as_str(),
                                     format_to_stored(c.format),
                                     cc::serialize_to_string(c.component),
                                     std::string(to_string(c.requestor)),
                                     static_cast<int64_t>(c.size)};
          },
          [](const E::Failed& f) -> SerializedExport {
            return stored::Failed{f.start_ts.nanos(), f.failed_ts.nanos(),
                                  format_to_stored(f.format), cc::serialize_to_string(f.component),
                                  std::string(to_string(f.requestor))};
          },
          [](const E::Canceled& c) -> SerializedExport {
            stored::Canceled s;
            if (c.start_ts.has_value()) s.start_ts = c.start_ts->nanos();
            s.canceled_ts = c.canceled_ts.nanos();
            s.format = format_to_stored(c.format);
            s.component = cc::serialize_to_string(c.component);
            s.requestor = std::string(to_string(c.requestor));
            return s;
          },
      },
      e.state());
}

Export Export::from_serialized(Serialized s) {
  const auto canceled = [](stored::Canceled& c) -> Export {
    // The fields the record reader leaves optional, checked in writing order.
    if (c.canceled_ts.has_value() && c.cancelled_ts.has_value()) {
      throw errors::Error(json::duplicate_field("canceled_ts"));
    }
    if (!c.canceled_ts.has_value() && !c.cancelled_ts.has_value()) {
      throw errors::Error(json::missing_field("canceled_ts"));
    }
    if (!c.format.has_value()) throw errors::Error(json::missing_field("format"));
    if (!c.requestor.has_value()) throw errors::Error(json::missing_field("requestor"));
    std::optional<Timestamp> start;
    if (c.start_ts.has_value()) start = Timestamp::from_u64(*c.start_ts);
    const Timestamp canceled_ts = Timestamp::from_u64(c.canceled_ts.value_or(c.cancelled_ts.value_or(0)));
    ComponentId component = component_from_stored(c.component);
    return Export(Canceled{start, canceled_ts, format_from_stored(*c.format), component,
                           export_requestor_from_str(*c.requestor)});
  };
  return std::visit(
      Overloaded{
          [](stored::Requested& r) -> Export {
            ComponentId component = component_from_stored(r.component);
            return Export(Requested{format_from_stored(r.format), component,
                                    export_requestor_from_str(r.requestor),
                                    static_cast<uint64_t>(r.expiration_ts)});
          },
          [](stored::InProgress& p) -> Export {
            const Timestamp start = Timestamp::from_u64(p.start_ts);
            ComponentId component = component_from_stored(p.component);
            const ExportRequestor requestor = export_requestor_from_str(p.requestor);
            std::optional<json::Object> token;
            if (p.resumption_token.has_value()) {
              if (!p.resumption_token->is_object()) {
                throw errors::Error(json::invalid_type("a value that is no map", "a map"));
              }
              token = std::move(p.resumption_token->as_object());
            }
            return Export(InProgress{start, format_from_stored(p.format), component, requestor,
                                     static_cast<uint64_t>(p.expiration_ts),
                                     std::move(p.progress_message), std::move(token)});
          },
          [](stored::Completed& c) -> Export {
            const Timestamp start = Timestamp::from_u64(c.start_ts);
            const Timestamp complete = Timestamp::from_u64(c.complete_ts);
            ObjectKey key = ObjectKey::try_from(std::move(c.zip_object_key));
            ComponentId component = component_from_stored(c.component);
            return Export(Completed{start, complete, static_cast<uint64_t>(c.expiration_ts),
                                    std::move(key), format_from_stored(c.format), component,
                                    export_requestor_from_str(c.requestor),
                                    static_cast<uint64_t>(c.size)});
          },
          [](stored::Failed& f) -> Export {
            const Timestamp start = Timestamp::from_u64(f.start_ts);
            const Timestamp failed = Timestamp::from_u64(f.failed_ts);
            ComponentId component = component_from_stored(f.component);
            return Export(Failed{start, failed, format_from_stored(f.format), component,
                                 export_requestor_from_str(f.requestor)});
          },
          [&](stored::Canceled& c) -> Export { return canceled(c); },
          [&](stored::Cancelled& c) -> Export { return canceled(c); },
      },
      static_cast<SerializedExport::variant&>(s));
}

value::QuorvaObject Export::to_object() const { return value::to_object(to_serialized(*this)); }

Export Export::from_document_object(value::QuorvaObject object) {
  return from_serialized(value::from_value<SerializedExport>(value::QuorvaValue(std::move(object))));
}

}  // namespace quorva::model::exports
