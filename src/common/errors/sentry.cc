#include "common/errors/sentry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/log/log.h"
#include "cmd_util/env.h"
#include "common/errors/frame_data.h"
#include "common/errors/js_error.h"
#include "common/errors/report.h"
#include "metrics/reporting.h"

namespace quorva::errors {
namespace {

constexpr std::string_view kTarget = "common::errors";

// The unqualified class name of a layer's object; "Error" for a plain message.
std::string type_name(const ErrorObject& object) {
  if (dynamic_cast<const Message*>(&object) != nullptr) return "Error";
  const char* mangled = typeid(object).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  // Keep what follows the last "::" outside template arguments.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name.compare(i, 2, "::") == 0) start = i + 2;
  }
  return name.substr(start);
}

}  // namespace

sentry::Event event_from_error(const Error& e) {
  sentry::Event event;
  event.level = sentry::Level::error;
  auto causes = e.root().causes();
  for (auto it = causes.rbegin(); it != causes.rend(); ++it) {
    event.exceptions.push_back({"Error", *it, std::nullopt});
  }
  for (size_t i = 0; i < e.layer_count(); ++i) {
    const ErrorObject& layer = e.layer(i);
    sentry::Exception entry{type_name(layer), layer.display(), std::nullopt};
    if (const auto* js = dynamic_cast<const JsError*>(&layer);
        js != nullptr && js->frames && !js->frames->empty()) {
      // JavaScript delivers the most recent call first; the protocol wants it last.
      sentry::Stacktrace trace;
      for (auto it = js->frames->end(); it != js->frames->begin();)
        trace.frames.push_back(to_sentry_frame(*--it));
      entry.stacktrace = std::move(trace);
    }
    event.exceptions.push_back(std::move(entry));
  }
  return event;
}

void set_sentry_tags(sentry::Scope& scope) {
  static constexpr std::pair<std::string_view, std::string_view> kTags[] = {
      {"NOMAD_ALLOC_ID", "nomad_alloc_id"},
      {"NOMAD_JOB_NAME", "nomad_job_name"},
      {"NOMAD_GROUP_NAME", "nomad_group_name"},
      {"NOMAD_TASK_NAME", "nomad_task_name"},
      {"NOMAD_DC", "nomad_dc"},
      {"USER", "shell_user"},
  };
  for (const auto& [var, tag] : kTags) {
    auto found = cmd_util::env::lookup(var);
    if (found.state == cmd_util::env::Lookup::State::present)
      scope.set_tag(std::string(tag), found.value);
  }
}

std::shared_ptr<sentry::Hub> init_sentry(sentry::ClientOptions options) {
  if (!options.dsn) {
    auto found = cmd_util::env::lookup("SENTRY_DSN");
    if (found.state == cmd_util::env::Lookup::State::present && !found.value.empty()) {
      try {
        options.dsn = sentry::Dsn::parse(found.value);
      } catch (const Error& err) {
        // The DSN itself is a credential: name the problem, not the text.
        log::error(kTarget, "SENTRY_DSN is not usable, errors will not be reported: {}",
                   err.display());
      }
    } else if (found.state == cmd_util::env::Lookup::State::not_unicode) {
      log::error(kTarget, "SENTRY_DSN is not valid Unicode, errors will not be reported");
    }
  }
  auto client = std::make_shared<const sentry::Client>(std::move(options));
  auto hub = std::make_shared<sentry::Hub>(std::move(client), std::make_shared<sentry::Scope>());
  set_sentry_tags(hub->scope());
  sentry::bind_main_hub(hub);
  ::quorva::metrics::set_invalid_metric_reporter([](const Error& err) {
    Error copy = err;
    report_error_sync(copy);
  });
  return hub;
}

}  // namespace quorva::errors
