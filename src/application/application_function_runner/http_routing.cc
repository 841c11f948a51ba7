#include "application/application_function_runner/http_routing.h"

#include <fmt/format.h>

#include <utility>
#include <variant>
#include <vector>

#include "common/component_refs/component_id_text.h"
#include "common/functions/http_action_route.h"
#include "database/bootstrap_model/components.h"
#include "database/transaction.h"
#include "errors/error_metadata.h"
#include "model/modules/module_model.h"
#include "model/modules/modules.h"

namespace quorva::application::application_function_runner {

namespace cc = common::components;
using common::functions::RoutableMethod;

namespace {

// A contender for the rest of the path at one level: the component's own prefix route, or a
// mount handing `routed_path` to a child.
struct Candidate {
  // Bytes of the path left after the matched prefix (without the leading "/").
  size_t leftover = 0;
  // None: the component's own router module.
  const cc::Reference* mount = nullptr;
  std::string routed_path;
};

}  // namespace

runtime::Future<std::optional<HttpRouteTarget>> route_http_action(
    database::Transaction& tx, const udf::HttpActionRequestHead& head) {
  const RoutableMethod method = common::functions::routable_method_from_verb(head.method);
  cc::ComponentPath path = cc::ComponentPath::root();
  std::string routed_path(head.url.path());
  // Kept alive while a mount of it is being followed.
  database::bootstrap_model::ParsedDefinitionPtr stored;
  for (;;) {
    auto ids = tx.component_registry().component_path_to_ids(path, tx.reads());
    if (!ids) throw errors::Error("Component path not found");
    const auto& [definition_id, component_id] = *ids;

    stored = nullptr;
    if (auto loaded =
            co_await database::bootstrap_model::BootstrapComponentsModel(tx).load_definition(
                definition_id)) {
      stored = std::move(*loaded);
    } else if (!definition_id.is_root()) {
      throw errors::Error(errors::ErrorMetadata::bad_request(
          "InvalidReference",
          fmt::format("Component definition {} not found", cc::debug_string(definition_id))));
    }
    // The root without a stored definition routes as an empty app.
    static const cc::ComponentDefinitionMetadata kEmptyApp = [] {
      cc::ComponentDefinitionMetadata app;
      app.path = cc::ComponentDefinitionPath::from_str("");
      app.definition_type.v = cc::ComponentDefinitionType::App{};
      return app;
    }();
    const cc::ComponentDefinitionMetadata& definition = stored ? stored->value() : kEmptyApp;

    std::optional<model::modules::ModuleMetadataPtr> module =
        co_await model::modules::ModuleModel(tx).get_metadata(component_id,
                                                              model::modules::HTTP_MODULE_PATH());
    const model::modules::AnalyzedHttpRoutes* routes = nullptr;
    if (module) {
      const auto& analyzed = (**module)->analyze_result;
      if (!analyzed) throw errors::Error("Missing analyze result for http module");
      if (!analyzed->http_routes) throw errors::Error("Missing http routes");
      routes = &*analyzed->http_routes;
    }
    if (!routes && definition.http_mounts.empty()) co_return std::nullopt;

    std::optional<std::string> router_path;
    if (definition.is_app() && definition.http_prefix) {
      const std::string& prefix = definition.http_prefix->as_str();
      if (routed_path.starts_with(prefix)) {
        router_path = "/" + routed_path.substr(prefix.size());
      }
    } else {
      router_path = routed_path;
    }

    std::optional<Candidate> best;
    if (routes && router_path) {
      if (routes->route_exact(*router_path, method)) {
        co_return HttpRouteTarget{std::move(path), std::move(*router_path)};
      }
      if (auto rest = routes->route_prefix(*router_path, method)) {
        best = Candidate{rest->size() - 1, nullptr, {}};
      }
    }
    for (const auto& [mount_path, reference] : definition.http_mounts) {
      const std::string& mount = mount_path.as_str();
      if (!routed_path.starts_with(mount)) continue;
      Candidate c{routed_path.size() - mount.size(), &reference,
                  "/" + routed_path.substr(mount.size())};
      if (!best || c.leftover <= best->leftover) best = std::move(c);
    }

    if (!best) {
      if (routes && router_path) {
        co_return HttpRouteTarget{std::move(path), std::move(*router_path)};
      }
      co_return std::nullopt;
    }
    if (!best->mount) co_return HttpRouteTarget{std::move(path), std::move(*router_path)};

    const auto* child = std::get_if<cc::Reference::ChildComponent>(&best->mount->variant());
    if (!child) {
      throw errors::Error(
          fmt::format("Invalid reference in component definition: {}", best->mount->to_string()));
    }
    if (!child->attributes.empty()) {
      throw errors::Error("Condition failed: `attributes.is_empty()`");
    }
    path = path.push(child->component);
    routed_path = std::move(best->routed_path);
  }
}

runtime::Future<ForwardedHttpResponse> forward_http_action_stream(
    udf::HttpResponseReceiver parts, udf::HttpActionResponseStreamer client,
    std::unique_ptr<runtime::Rng> rng) {
  std::optional<uint16_t> status;
  // Once the client has gone, sends into `parts` are refused and the watch is not armed again.
  bool refused = false;
  for (;;) {
    if (!refused) {
      std::shared_ptr<runtime::AsyncEvent> ready = parts.ready_event();
      std::shared_ptr<runtime::AsyncEvent> gone = client.receiver_gone_event();
      if (!ready->is_set() && !gone->is_set()) {
        std::vector<std::shared_ptr<runtime::AsyncEvent>> events{ready, gone};
        co_await runtime::AsyncEvent::wait_any(std::move(events));
      }
      const bool item = ready->is_set();
      const bool disconnected = gone->is_set();
      if (disconnected && (!item || (rng->next_u32() & 1) == 0)) {
        parts.refuse_sends();
        refused = true;
        continue;
      }
    }
    std::optional<udf::HttpActionResponsePart> part = co_await parts.recv();
    if (!part) break;
    // Recorded before the send: the status counts even when the client no longer takes it.
    if (const udf::HttpActionResponseHead* head = part->head()) status = head->status;
    // A part handed back is one the vanished client will never see: it is dropped.
    (void)client.send_part(std::move(*part));
  }
  value::Sha256Digest digest = std::move(client).complete();
  co_return ForwardedHttpResponse{status, digest};
}

}  // namespace quorva::application::application_function_runner
