// Type checking of component trees: arguments from definitions and initializers, environment
// bindings resolved one level up, HTTP prefixes and mounts, exports; the failure messages as a
// table; and the builder's mounting and reference resolution on their own.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "errors/testing.h"
#include "model/components/type_checking/type_checker.h"
#include "runtime/testing.h"

namespace quorva::model::components {
namespace {
namespace component_typecheck_test {

namespace cc = common::components;
using cc::Reference;
using cc::Resource;
using common::functions::HttpActionRoute;
using common::functions::RoutableMethod;
using common::schemas::Validator;
using modules::AnalyzedFunction;
using modules::AnalyzedModule;
using modules::Visibility;
using sync_types::CanonicalizedUdfPath;
using sync_types::Identifier;
using sync_types::PathComponent;

Identifier id(const std::string& s) { return Identifier::from_str(s); }
cc::ComponentName name(const std::string& s) { return cc::ComponentName::from_str(s); }
cc::ComponentDefinitionPath def_path(const std::string& s) {
  return cc::ComponentDefinitionPath::from_str(s);
}
cc::ComponentPath path(const std::string& s) { return cc::ComponentPath::from_str(s); }
Resource function(const std::string& component, const std::string& udf) {
  return Resource(
      cc::CanonicalizedComponentFunctionPath{path(component), CanonicalizedUdfPath::from_str(udf)});
}
Resource number(double v) { return Resource(value::QuorvaValue::float64(v)); }
cc::EnvBinding bound_to(const std::string& parent) {
  return cc::EnvBinding{cc::EnvBinding::EnvVar{common::env_vars::EnvVarName::from_str(parent)}};
}
cc::EnvBinding literal(const std::string& v) { return cc::EnvBinding{cc::EnvBinding::Value{v}}; }

AnalyzedModule module_of(std::vector<std::pair<std::string, Visibility>> fns) {
  AnalyzedModule m;
  for (auto& [n, visibility] : fns) {
    m.functions.push(AnalyzedFunction::make(sync_types::FunctionName::from_str(n), std::nullopt,
                                            common::functions::UdfType::Query, visibility,
                                            modules::ArgsValidator::unvalidated(),
                                            modules::ReturnsValidator::unvalidated()));
  }
  return m;
}

AnalyzedModule http_module(std::vector<std::pair<RoutableMethod, std::string>> routes) {
  AnalyzedModule m = module_of({{"http", Visibility::Internal}});
  std::vector<modules::AnalyzedHttpRoute> list;
  for (auto& [method, p] : routes) list.push_back({HttpActionRoute(method, p), std::nullopt});
  m.http_routes = modules::AnalyzedHttpRoutes(std::move(list));
  return m;
}

// The evaluated definitions of one push, built up by the tests.
struct Push {
  EvaluatedComponentDefinitions definitions;

  Push() { definitions.emplace(def_path(""), EvaluatedComponentDefinition{}); }

  EvaluatedComponentDefinition& at(const std::string& p) { return definitions.at(def_path(p)); }
  cc::ComponentDefinitionMetadata& def(const std::string& p) { return at(p).definition; }

  // A component definition at `p` declaring the arguments `args` (each a float64).
  cc::ComponentDefinitionMetadata& component(const std::string& p,
                                             std::vector<std::string> args = {}) {
    EvaluatedComponentDefinition d;
    d.definition.path = def_path(p);
    cc::ComponentDefinitionType::ChildComponent type{name("c"), {}};
    for (const std::string& a : args)
      type.args.emplace(id(a), cc::ComponentArgumentValidator{Validator::float64()});
    d.definition.definition_type.v = std::move(type);
    return definitions.insert_or_assign(def_path(p), std::move(d)).first->second.definition;
  }

  cc::ComponentInstantiation& instantiate(const std::string& parent, const std::string& child,
                                          const std::string& p) {
    def(parent).child_components.push_back(
        cc::ComponentInstantiation{name(child), def_path(p), std::nullopt, {}});
    return def(parent).child_components.back();
  }

  void mount(const std::string& parent, const std::string& mount_path, Reference ref) {
    def(parent).http_mounts.insert_or_assign(cc::HttpMountPath::from_str(mount_path),
                                             std::move(ref));
  }
  void mount(const std::string& parent, const std::string& mount_path, const std::string& child) {
    mount(parent, mount_path, Reference(Reference::ChildComponent{name(child), {}}));
  }

  void declare(const std::string& p, const std::string& var, bool optional,
               Validator v = Validator::string()) {
    def(p).env_vars.insert_or_assign(id(var), cc::EnvVarValidator{std::move(v), optional});
  }
};

// Answers with scripted arguments per child and records every call.
class ScriptedInitializer final : public InitializerEvaluator {
 public:
  struct Call {
    cc::ComponentDefinitionPath parent;
    ResourceArgs parent_args;
    cc::ComponentName child;
  };
  std::map<std::string, ResourceArgs> answers;
  std::vector<Call> calls;

  runtime::Future<ResourceArgs> evaluate(cc::ComponentDefinitionPath parent,
                                         ResourceArgs parent_args,
                                         cc::ComponentName child) override {
    calls.push_back({parent, parent_args, child});
    auto it = answers.find(child.as_str());
    if (it == answers.end()) throw errors::Error("no initializer for " + child.as_str());
    co_return it->second;
  }
};

class TypecheckTest : public ::testing::Test {
 protected:
  // The root call as the push makes it: the root definition, no environment, its own prefix.
  CheckedComponent check(const Push& push, bool require_env_vars = true,
                         ResourceArgs root_args = {}) {
    TypecheckContext context(
        std::make_shared<const EvaluatedComponentDefinitions>(push.definitions), initializer_,
        require_env_vars);
    const auto& root_prefix = push.definitions.at(def_path("")).definition.http_prefix;
    std::optional<std::string> prefix;
    if (root_prefix) prefix = root_prefix->as_str();
    return rt_->block_on(context.instantiate(def_path(""), cc::ComponentPath::root(),
                                             std::move(prefix), std::move(root_args), {}));
  }
  errors::testing::Caught check_error(const Push& push, bool require_env_vars = true,
                                      ResourceArgs root_args = {}) {
    return errors::testing::catch_error(
        [&] { (void)check(push, require_env_vars, std::move(root_args)); });
  }

  std::shared_ptr<runtime::TestRuntime> rt_ = runtime::TestRuntime::make();
  std::shared_ptr<ScriptedInitializer> initializer_ = std::make_shared<ScriptedInitializer>();
};

TEST_F(TypecheckTest, ChildrenGetTheirArgumentsExportsAndPaths) {
  Push push;
  push.component("waitlist", {"limit"});
  push.at("waitlist")
      .functions.emplace(
          sync_types::CanonicalizedModulePath::from_str("messages.js"),
          module_of({{"send", Visibility::Public}, {"purge", Visibility::Internal}}));
  push.instantiate("", "explicit", "waitlist").args =
      cc::ArgumentMap{{id("limit"), cc::ComponentArgument{value::QuorvaValue::float64(10)}}};
  push.instantiate("", "computed", "waitlist");
  push.component("leaf", {});
  push.instantiate("waitlist", "inner", "leaf");
  initializer_->answers["computed"] = {{id("limit"), number(5)}};
  initializer_->answers["inner"] = {};

  const CheckedComponent root = check(push);
  EXPECT_EQ(root.component_path, cc::ComponentPath::root());
  EXPECT_FALSE(root.http_prefix);
  ASSERT_EQ(root.child_components.size(), 2u);
  const CheckedComponent& explicit_child = root.child_components.at(name("explicit"));
  const CheckedComponent& computed = root.child_components.at(name("computed"));
  EXPECT_EQ(explicit_child.args, (ResourceArgs{{id("limit"), number(10)}}));
  EXPECT_EQ(computed.args, (ResourceArgs{{id("limit"), number(5)}}));
  EXPECT_EQ(computed.component_path, path("computed"));
  EXPECT_EQ(computed.child_components.at(name("inner")).component_path, path("computed/inner"));
  EXPECT_EQ(computed.definition_path, def_path("waitlist"));

  // Exports are the public functions of the child's own modules, resolved in that child.
  const ResourceExports expected{{PathComponent::from_str("messages"),
                                  ResourceTree(ResourceTree::Branch{
                                      {PathComponent::from_str("send"),
                                       ResourceTree(function("computed", "messages.js:send"))}})}};
  EXPECT_EQ(computed.exports, expected);

  // Only the children without explicit arguments ask the initializer, each once, with their
  // parent's definition path and arguments; the tree is walked depth first.
  ASSERT_EQ(initializer_->calls.size(), 3u);
  EXPECT_EQ(initializer_->calls[0].child, name("inner"));
  EXPECT_EQ(initializer_->calls[0].parent, def_path("waitlist"));
  EXPECT_EQ(initializer_->calls[0].parent_args, (ResourceArgs{{id("limit"), number(10)}}));
  EXPECT_EQ(initializer_->calls[1].child, name("computed"));
  EXPECT_EQ(initializer_->calls[1].parent, def_path(""));
  EXPECT_TRUE(initializer_->calls[1].parent_args.empty());
  EXPECT_EQ(initializer_->calls[2].child, name("inner"));
  EXPECT_EQ(initializer_->calls[2].parent_args, (ResourceArgs{{id("limit"), number(5)}}));
}

TEST_F(TypecheckTest, EnvironmentBindingsResolveOneLevelUp) {
  Push push;
  push.declare("", "ROOT", false);
  push.component("mid");
  push.declare("mid", "X", true);
  push.declare("mid", "Y", true);
  push.component("leaf");
  push.declare("leaf", "A", true);
  push.declare("leaf", "B", true);
  push.declare("leaf", "C", true);
  push.instantiate("", "bound", "mid").env = {{id("X"), bound_to("ROOT")}, {id("Y"), literal("v")}};
  push.instantiate("", "unbound", "mid");
  push.instantiate("mid", "leaf", "leaf").env = {
      {id("A"), bound_to("X")}, {id("B"), bound_to("Y")}, {id("C"), literal("c")}};
  initializer_->answers = {{"bound", {}}, {"unbound", {}}, {"leaf", {}}};

  const CheckedComponent root = check(push);
  const CheckedComponent& bound = root.child_components.at(name("bound"));
  // Under the root a binding to a root variable stays a binding.
  EXPECT_EQ(bound.env, (cc::EnvBindingMap{{id("X"), bound_to("ROOT")}, {id("Y"), literal("v")}}));
  // Below, it takes over the parent's own entry, whatever it is, or disappears with it.
  EXPECT_EQ(bound.child_components.at(name("leaf")).env,
            (cc::EnvBindingMap{
                {id("A"), bound_to("ROOT")}, {id("B"), literal("v")}, {id("C"), literal("c")}}));
  EXPECT_EQ(root.child_components.at(name("unbound")).child_components.at(name("leaf")).env,
            (cc::EnvBindingMap{{id("C"), literal("c")}}));
}

TEST_F(TypecheckTest, HttpPrefixesFollowTheMounts) {
  Push push;
  push.component("chat");
  push.component("api");
  push.at("api").functions.emplace(sync_types::CanonicalizedModulePath::from_str("http.js"),
                                   http_module({{RoutableMethod::Get, "/hello"}}));
  push.instantiate("", "chat", "chat");
  push.instantiate("", "quiet", "api");
  push.instantiate("chat", "api", "api");
  push.instantiate("chat", "again", "api");
  push.mount("", "/chat/", "chat");
  push.mount("chat", "/api/", "api");
  push.mount("chat", "/again//", "again");
  initializer_->answers = {{"chat", {}}, {"quiet", {}}, {"api", {}}, {"again", {}}};

  CheckedComponent root = check(push);
  const CheckedComponent& chat = root.child_components.at(name("chat"));
  EXPECT_EQ(chat.http_prefix, "/chat/");
  EXPECT_EQ(chat.child_components.at(name("api")).http_prefix, "/chat/api/");
  EXPECT_EQ(chat.child_components.at(name("again")).http_prefix, "/chat/again//");
  EXPECT_FALSE(root.child_components.at(name("quiet")).http_prefix);
  EXPECT_EQ(root.http_routes.mounts, (std::set<HttpMountPath>{HttpMountPath::from_str("/chat/")}));
  EXPECT_FALSE(root.http_routes.http_module_routes);
  EXPECT_EQ(chat.child_components.at(name("api")).http_routes.http_module_routes,
            (std::vector<HttpActionRoute>{HttpActionRoute(RoutableMethod::Get, "/hello")}));

  // A parent prefix ending in several "/" joins as one.
  push.component("deep");
  push.at("deep").functions.emplace(sync_types::CanonicalizedModulePath::from_str("http.js"),
                                    http_module({{RoutableMethod::Get, "/x"}}));
  push.instantiate("api", "deep", "deep");
  push.mount("api", "/api/", "deep");
  initializer_->answers["deep"] = {};
  root = check(push);
  EXPECT_EQ(root.child_components.at(name("chat"))
                .child_components.at(name("again"))
                .child_components.at(name("deep"))
                .http_prefix,
            "/chat/again/api/");
}

TEST_F(TypecheckTest, FailureMessages) {
  const std::string w = "[ComponentName(Identifier(\"w\"))]";
  struct Case {
    std::string label;
    std::function<void(Push&, ScriptedInitializer&)> setup;
    std::string message;  // a trailing "*" matches any rest
    std::optional<std::string> tag = "TypecheckError";
  };
  // Every case starts from a root instantiating "w" of definition "child" without arguments.
  const std::vector<Case> cases = {
      {"unknown definition",
       [](Push& p, auto&) { p.def("").child_components.back().path = def_path("nope"); },
       "Component definition not found: ComponentDefinitionPath { path: \"nope\" }"},
      {"undeclared argument",
       [](Push&, ScriptedInitializer& i) {
         i.answers["w"] = {{id("nope"), number(1)}};
       },
       "Component " + w + " has no argument named Identifier(\"nope\")"},
      {"function argument",
       [](Push&, ScriptedInitializer& i) {
         i.answers["w"] = {{id("limit"), function("", "a.js:f")}};
       },
       "Function references are not supported"},
      {"invalid argument",
       [](Push&, ScriptedInitializer& i) {
         i.answers["w"] = {{id("limit"), Resource(value::QuorvaValue::string("ten"))}};
       },
       "Component " + w + " has an invalid value for argument Identifier(\"limit\"): *"},
      {"undeclared variable",
       [](Push& p, auto&) {
         p.def("").child_components.back().env = {{id("NOPE"), literal("v")}};
       },
       "Component " + w + " has no env var named Identifier(\"NOPE\")"},
      {"missing required variable", [](Push& p, auto&) { p.declare("child", "KEY", false); },
       "Component " + w + " is missing required env var Identifier(\"KEY\")"},
      {"invalid variable value",
       [](Push& p, auto&) {
         p.declare("child", "N", true, Validator::float64());
         p.def("").child_components.back().env = {{id("N"), literal("v")}};
       },
       "Component " + w + " has an invalid value for env var Identifier(\"N\"): *"},
      {"parent name no identifier",
       [](Push& p, auto&) {
         p.declare("child", "N", true);
         p.def("").child_components.back().env = {{id("N"), bound_to("___")}};
       },
       "Component " + w +
           " env var Identifier(\"N\") references invalid parent env var name ___: Identifier ___ "
           "cannot have exclusively underscores"},
      {"undeclared parent variable",
       [](Push& p, auto&) {
         p.declare("child", "N", true);
         p.def("").child_components.back().env = {{id("N"), bound_to("P")}};
       },
       "Component " + w + " env var Identifier(\"N\") references undeclared parent env var P"},
      {"required from optional",
       [](Push& p, auto&) {
         p.declare("child", "N", false);
         p.declare("", "P", true);
         p.def("").child_components.back().env = {{id("N"), bound_to("P")}};
       },
       "Component " + w +
           " env var Identifier(\"N\") is required, but parent env var P is optional"},
      {"wider parent validator",
       [](Push& p, auto&) {
         p.declare("child", "N", true, Validator::float64());
         p.declare("", "P", false, Validator::string());
         p.def("").child_components.back().env = {{id("N"), bound_to("P")}};
       },
       "Component " + w +
           " env var Identifier(\"N\") validator is not satisfied by parent env var P validator"},
      {"two children of one name",
       [](Push& p, ScriptedInitializer& i) {
         p.instantiate("", "w", "child");
         i.answers["w"] = {};
       },
       "Component ComponentDefinitionPath { path: \"\" } has multiple child components with the "
       "same "
       "name: ComponentName(Identifier(\"w\"))"},
      {"mount of a function",
       [](Push& p, auto&) {
         p.mount("", "/f/",
                 Reference(Reference::Function{CanonicalizedUdfPath::from_str("a.js:f")}));
       },
       "Non-root child component references for HTTP mounts currently unsupported"},
      {"mount with attributes",
       [](Push& p, auto&) {
         p.mount("", "/w/",
                 Reference(Reference::ChildComponent{name("w"), {PathComponent::from_str("x")}}));
       },
       "Child component references with attributes currently unsupported"},
      {"mount of no child", [](Push& p, auto&) { p.mount("", "/x/", "x"); },
       "HTTP mount HttpMountPath(\"/x/\") is invalid: Child component "
       "ComponentName(Identifier(\"x\")) "
       "not found."},
      {"mount of a child without routes", [](Push& p, auto&) { p.mount("", "/w/", "w"); },
       "HTTP mount HttpMountPath(\"/w/\") is invalid: Child component "
       "ComponentName(Identifier(\"w\")) "
       "doesn't have any HTTP routes."},
      {"mount of a child with an empty route list",
       [](Push& p, auto&) {
         p.at("child").functions.emplace(sync_types::CanonicalizedModulePath::from_str("http.js"),
                                         http_module({}));
         p.mount("", "/w/", "w");
       },
       "HTTP mount HttpMountPath(\"/w/\") is invalid: Child component "
       "ComponentName(Identifier(\"w\")) "
       "doesn't have any HTTP routes."},
      {"mount over a prefix route",
       [](Push& p, auto&) {
         p.at("child").functions.emplace(sync_types::CanonicalizedModulePath::from_str("http.js"),
                                         http_module({{RoutableMethod::Get, "/x"}}));
         p.at("").functions.emplace(sync_types::CanonicalizedModulePath::from_str("http.js"),
                                    http_module({{RoutableMethod::Get, "/w/*"}}));
         p.mount("", "/w/", "w");
       },
       "HTTP mount HttpMountPath(\"/w/\") is invalid: Overlap with existing prefix route"},
      {"conflicting exports",
       [](Push& p, auto&) {
         p.at("child").functions.emplace(sync_types::CanonicalizedModulePath::from_str("a.js"),
                                         module_of({{"b", Visibility::Public}}));
         p.at("child").functions.emplace(sync_types::CanonicalizedModulePath::from_str("a/b.js"),
                                         module_of({{"c", Visibility::Public}}));
       },
       "Path a.js:b conflicts with existing export", "InvalidExport"},
      {"initializer failure", [](Push&, ScriptedInitializer& i) { i.answers.erase("w"); },
       "no initializer for w", std::nullopt},
  };
  for (const Case& c : cases) {
    Push push;
    push.component("child", {"limit"});
    push.instantiate("", "w", "child");
    auto initializer = std::make_shared<ScriptedInitializer>();
    initializer->answers["w"] = {};
    c.setup(push, *initializer);
    initializer_ = initializer;
    errors::testing::Caught caught = check_error(push);
    ASSERT_TRUE(caught.thrown) << c.label;
    if (c.message.ends_with("*")) {
      EXPECT_TRUE(caught.message.starts_with(c.message.substr(0, c.message.size() - 1)))
          << c.label << ": " << caught.message;
      EXPECT_GT(caught.message.size(), c.message.size()) << c.label;
    } else {
      EXPECT_EQ(caught.message, c.message) << c.label;
    }
    EXPECT_EQ(caught.tag, c.tag) << c.label;
  }
}

TEST_F(TypecheckTest, WhatPassesWithoutComplaint) {
  // The root reads no declaration; a declared argument left out passes; a push for code
  // generation needs no required variables; a parent that requires what the child requires
  // passes with a narrower validator.
  Push push;
  push.declare("", "P", false,
               Validator::literal(
                   common::schemas::LiteralValidator::try_from(value::QuorvaValue::string("x"))));
  push.component("child", {"limit", "other"});
  push.declare("child", "KEY", false);
  push.declare("child", "FROM", true);
  push.instantiate("", "w", "child").env = {{id("FROM"), bound_to("P")}};
  initializer_->answers["w"] = {{id("limit"), number(1)}};
  EXPECT_NO_THROW((void)check(push, /*require_env_vars=*/false));
  EXPECT_EQ(check_error(push, true).message,
            "Component [ComponentName(Identifier(\"w\"))] is missing required env var "
            "Identifier(\"KEY\")");
  EXPECT_EQ(check_error(push, false, {{id("a"), number(1)}}).message,
            "Can't have arguments for the root app");
}

TEST(CheckedHttpRoutes, MountsRefuseOverlaps) {
  EvaluatedComponentDefinition d;
  d.functions.emplace(
      sync_types::CanonicalizedModulePath::from_str("http.js"),
      http_module({{RoutableMethod::Get, "/api/*"}, {RoutableMethod::Post, "/hook"}}));
  CheckedHttpRoutes routes = CheckedHttpRoutes::make(d);
  ASSERT_TRUE(routes.http_module_routes);
  EXPECT_EQ(routes.http_module_routes->size(), 2u);
  const auto mount_error = [&](const std::string& m) {
    return errors::testing::catch_error([&] { routes.mount(HttpMountPath::from_str(m)); }).message;
  };
  EXPECT_EQ(mount_error("/other/"), "");
  EXPECT_EQ(mount_error("/hook/"), "");
  EXPECT_EQ(mount_error("/api/"),
            "HTTP mount HttpMountPath(\"/api/\") is invalid: Overlap with existing prefix route");
  EXPECT_EQ(mount_error("/a/"), "");
  EXPECT_EQ(mount_error("/a/b/"), "");
  EXPECT_EQ(mount_error("/a/"),
            "HTTP mount HttpMountPath(\"/a/\") is invalid: Overlap with previously mounted route");

  EvaluatedComponentDefinition star;
  star.functions.emplace(sync_types::CanonicalizedModulePath::from_str("http.js"),
                         http_module({{RoutableMethod::Get, "*"}}));
  CheckedHttpRoutes star_routes = CheckedHttpRoutes::make(star);
  EXPECT_EQ(errors::testing::catch_error([&] {
              star_routes.mount(HttpMountPath::from_str("/"));
            }).message,
            "HTTP mount HttpMountPath(\"/\") is invalid: Overlap with existing prefix route");

  // Without "http.js" there is no route list; with an empty one the list is present and empty.
  EXPECT_FALSE(CheckedHttpRoutes::make(EvaluatedComponentDefinition{}).http_module_routes);
  EvaluatedComponentDefinition empty;
  empty.functions.emplace(sync_types::CanonicalizedModulePath::from_str("http.js"),
                          http_module({}));
  const CheckedHttpRoutes empty_routes = CheckedHttpRoutes::make(empty);
  ASSERT_TRUE(empty_routes.http_module_routes);
  EXPECT_TRUE(empty_routes.http_module_routes->empty());
  EXPECT_FALSE(empty_routes.has_routes());
}

TEST(CheckedComponentBuilder, ResolvesReferences) {
  EvaluatedComponentDefinition d;
  d.functions.emplace(sync_types::CanonicalizedModulePath::from_str("messages.js"),
                      module_of({{"send", Visibility::Public}, {"purge", Visibility::Internal}}));
  const cc::ComponentDefinitionPath dp = def_path("app");
  const cc::ComponentPath cp = path("app");
  CheckedComponentBuilder builder(dp, cp, d, {{id("limit"), number(10)}}, {});
  CheckedComponent child;
  const ResourceTree::Branch messages{
      {PathComponent::from_str("send"), ResourceTree(function("app/chat", "messages.js:send"))}};
  child.exports.emplace(PathComponent::from_str("messages"), ResourceTree(messages));
  builder.child_components().emplace(name("chat"), child);

  const auto arg = [](std::vector<std::string> names) {
    Reference::ComponentArgument a;
    for (auto& n : names) a.attributes.push_back(id(n));
    return Reference(std::move(a));
  };
  const auto fn = [](const std::string& udf) {
    return Reference(Reference::Function{CanonicalizedUdfPath::from_str(udf)});
  };
  const auto child_ref = [](std::vector<std::string> attributes) {
    Reference::ChildComponent c{name("chat"), {}};
    for (auto& a : attributes) c.attributes.push_back(PathComponent::from_str(a));
    return Reference(std::move(c));
  };

  EXPECT_EQ(builder.resolve(arg({"limit"})), ResourceTree(number(10)));
  EXPECT_EQ(builder.resolve(fn("messages.js:purge")),
            ResourceTree(function("app", "messages.js:purge")));
  EXPECT_EQ(builder.resolve(child_ref({})), ResourceTree(child.exports));
  EXPECT_EQ(builder.resolve(child_ref({"messages", "send"})),
            ResourceTree(function("app/chat", "messages.js:send")));
  EXPECT_EQ(builder.resolve(child_ref({"messages"})), ResourceTree(messages));

  struct Bad {
    Reference reference;
    std::optional<std::string> tag;
    std::string message;
  };
  const std::string unresolved =
      "Component ComponentDefinitionPath { path: \"app\" } has an unresolved export: ";
  const std::vector<Bad> bad = {
      {arg({}), "TypecheckError", "Nested argument references currently unsupported"},
      {arg({"a", "b"}), "TypecheckError", "Nested argument references currently unsupported"},
      {arg({"nope"}), "TypecheckError", unresolved + arg({"nope"}).debug_string()},
      {fn("messages.js:nope"), "TypecheckError",
       unresolved + fn("messages.js:nope").debug_string()},
      {fn("other.js:send"), "TypecheckError", unresolved + fn("other.js:send").debug_string()},
      {child_ref({"messages", "send", "extra"}), std::nullopt, "Unexpected component reference"},
      {child_ref({"nope"}), "TypecheckError", unresolved + child_ref({"nope"}).debug_string()},
      {Reference(Reference::ChildComponent{name("nope"), {}}), "TypecheckError",
       unresolved + Reference(Reference::ChildComponent{name("nope"), {}}).debug_string()},
      {Reference(Reference::CurrentSystemUdfInComponent{
           value::DeveloperDocumentId(value::TableNumber::try_from(1), {})}),
       "TypecheckError", "CurrentSystemUdfInComponent reference currently unsupported"},
  };
  for (const Bad& b : bad) {
    errors::testing::Caught caught =
        errors::testing::catch_error([&] { (void)builder.resolve(b.reference); });
    EXPECT_EQ(caught.message, b.message);
    EXPECT_EQ(caught.tag, b.tag) << b.message;
  }

  // Resolving a whole tree keeps its shape; an empty tree stays empty.
  EXPECT_TRUE(builder.resolve_exports({}).empty());
  const ExportsTree tree = file_based_exports(d.functions);
  EXPECT_EQ(builder.resolve_exports(tree),
            (ResourceExports{{PathComponent::from_str("messages"),
                              ResourceTree(ResourceTree::Branch{
                                  {PathComponent::from_str("send"),
                                   ResourceTree(function("app", "messages.js:send"))}})}}));
}

}  // namespace component_typecheck_test
}  // namespace
}  // namespace quorva::model::components
