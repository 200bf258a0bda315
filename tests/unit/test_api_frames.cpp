// The API's exact bytes and shared shapes: event frames, JSON-RPC answers,
// the asked-by text, the MCP client name, settings forms and the route
// table's conversions.
#include <gtest/gtest.h>

#include <set>

#include "ks_core/api/host/app.hpp"
#include "ks_core/api/routes/conventions.hpp"
#include "ks_core/api/shapes/forms.hpp"
#include "ks_core/api/http/frames.hpp"
#include "ks_core/api/routes/route_table.hpp"
#include "ks_core/api/host/routes.hpp"
#include "ks_core/api/shapes/plugin_shape.hpp"
#include "ks_core/api/shapes/project_shape.hpp"
#include "ks_core/api/shapes/run_shape.hpp"
#include "ks_core/api/routes/plugins/verdicts.hpp"
#include "ks_sdk/protocol.hpp"
#include "plugin_folders.hpp"
#include "temp_folder.hpp"
#include "ks_sdk/i18n.hpp"

namespace {

using namespace ks_core::api;
namespace plugins = ks_core::plugins;
using ks_sdk::Json;

// Builds by whole pieces, so a count of characters can differ from a count of bytes: 64 birds at
// four UTF-8 bytes each are 256 bytes. The length limits below depend on that difference. A count
// of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Whole frames are compared as strings, so a change in spacing, key order or escaping fails here.
// The payload {"b": 1, "a": ...} keeps b first, which means keys travel in insertion order and are
// not sorted. Letters outside ASCII go out as they are, while control characters are escaped.
TEST(EventFrame, ExactBytes) {
  struct Case {
    std::string event;
    Json payload;
    std::string frame;
  };
  const Case cases[] = {
      {"queue.changed", Json::object(), "event: queue.changed\ndata: {}\n\n"},
      {"run.progress", Json{{"b", 1}, {"a", "x\ny"}}, "event: run.progress\ndata: {\"b\": 1, \"a\": \"x\\ny\"}\n\n"},
      {"project.changed", Json{{"name", "Київ 🐦"}, {"list", {1, true, nullptr}}},
       "event: project.changed\ndata: {\"name\": \"Київ 🐦\", \"list\": [1, true, null]}\n\n"},
      {"items.gone", Json{{"t", "\"\\\b\f\r\t\x01\x1f"}},
       "event: items.gone\ndata: {\"t\": \"\\\"\\\\\\b\\f\\r\\t\\u0001\\u001f\"}\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sse(c.event, c.payload), c.frame) << c.event;
  // 21 bytes for "event: queue.changed" with its newline, 8 for "data: {}" and 2 for the closing
  // newlines make 31.
  EXPECT_EQ(sse("queue.changed", Json::object()).size(), 31u);
  const std::string frame = sse("x", Json{{"text", "one\ntwo\n"}});
  // The three newlines are the one after the event name and the two that close the frame. Both
  // newlines inside the text must travel as backslash and n: a raw one would end the data line,
  // and the listener would get broken JSON.
  EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 3);
  // Without an id field, an EventSource gets no last event id from these frames to send back when
  // it reconnects.
  EXPECT_EQ(frame.find("id:"), std::string::npos);
}

// The status defaults to 200 and is an argument of its own: an error object in the body does not
// change it, so the caller has to pass 400 itself. Reading the body through std::get also demands
// that it is held as a string, since any other alternative would throw.
TEST(JsonRpcAnswer, ExactBytesStatusAndOneHeader) {
  const Response plain = json_rpc(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", Json::object()}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(std::get<std::string>(plain.body), R"({"jsonrpc": "2.0", "id": 1, "result": {}})");
  // The exact count matters as much as the value: a header added to every JSON-RPC answer would
  // fail here.
  ASSERT_EQ(plain.headers.size(), 1u);
  EXPECT_EQ(plain.header("Content-Type"), "application/json");

  const Json error{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "not JSON"}}}};
  const Response refused = json_rpc(error, 400);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(std::get<std::string>(refused.body),
            R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700, "message": "not JSON"}})");

  // A batch is an array at the top level and gets the same spacing after commas and colons,
  // between its answers as well as inside them.
  const Response batch = json_rpc(Json::array({Json{{"id", 1}}, Json{{"id", 2}, {"text", "Привіт"}}}));
  EXPECT_EQ(std::get<std::string>(batch.body), R"([{"id": 1}, {"id": 2, "text": "Привіт"}])");
}

// The text is cut at 64 characters, not bytes: 65 Cyrillic letters (130 bytes) become 64 (128
// bytes), and 64 birds (256 bytes) stay whole. A cut by bytes could split a character and leave
// invalid UTF-8.
TEST(AskedBy, BoundedNotTrusted) {
  const std::string hundred = repeat("a", 100);
  const std::string birds = repeat("🐦", 64);
  struct Case {
    Json payload;
    std::string text;
  };
  // Values that count as nothing (null, false, 0, an empty list or object) give no text, while
  // other numbers are written out, 7 as "7" and 2.5 as "2.5". Spaces are kept as they came. The
  // last row is an array that holds the word asked_by as an element: without an object there is no
  // key to read.
  const Case cases[] = {
      {nullptr, ""},
      {Json::object(), ""},
      {Json{{"asked_by", nullptr}}, ""},
      {Json{{"asked_by", false}}, ""},
      {Json{{"asked_by", 0}}, ""},
      {Json{{"asked_by", ""}}, ""},
      {Json{{"asked_by", Json::array()}}, ""},
      {Json{{"asked_by", Json::object()}}, ""},
      {Json{{"asked_by", "   "}}, "   "},
      {Json{{"asked_by", 7}}, "7"},
      {Json{{"asked_by", 2.5}}, "2.5"},
      {Json{{"asked_by", hundred}}, repeat("a", 64)},
      {Json{{"asked_by", repeat("ж", 65)}}, repeat("ж", 64)},
      {Json{{"asked_by", birds}}, birds},
      {Json{{"asked_by", birds + "x"}}, birds},
      {Json{{"other", "x"}}, ""},
      {Json::array({"asked_by"}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(asked_by(c.payload), c.text) << c.payload.dump();
  // True does count as an answer, unlike false. Its exact wording is left open here.
  EXPECT_FALSE(asked_by(Json{{"asked_by", true}}).empty());
}

// No agent means that the header is absent from the request, which is a different case from a
// header with an empty value.
Request with_agent(std::optional<std::string> agent) {
  HeaderList headers;
  if (agent) headers.emplace_back("User-Agent", *agent);
  return Request::make("POST", "/api/mcp", headers);
}

// A discarded Json stands for "leave the params key out". Null cannot play that part, because a
// message with "params": null is a case of its own below.
Json initialize(Json params) {
  Json message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}};
  if (!params.is_discarded()) message["params"] = std::move(params);
  return message;
}

// The User-Agent differs from the names in the messages, so each expected text shows which source
// was used. The fallback applies when the method is not exactly "initialize", when params is
// missing or not an object, and when clientInfo is not an object or has neither name nor version.
TEST(McpClientName, FromInitializeElseUserAgent) {
  const Request request = with_agent("curl/8");
  const Json missing(Json::value_t::discarded);
  struct Case {
    Json message;
    std::string client;
  };
  // Name and version are joined by one space, and either may stand alone. Spaces around the name
  // are stripped but those inside it stay, so "  My  App " keeps its double space. The method is
  // compared with its case: "Initialize" falls back to the User-Agent.
  const Case cases[] = {
      {initialize(Json{{"clientInfo", {{"name", "Claude"}, {"version", "1.2"}}}}), "Claude 1.2"},
      {initialize(Json{{"clientInfo", {{"name", "Claude"}}}}), "Claude"},
      {initialize(Json{{"clientInfo", {{"version", "1.2"}}}}), "1.2"},
      {initialize(Json{{"clientInfo", {{"name", "  My  App "}, {"version", ""}}}}), "My  App"},
      {initialize(Json{{"clientInfo", "Claude"}}), "curl/8"},
      {initialize(Json{{"clientInfo", Json::object()}}), "curl/8"},
      {initialize(missing), "curl/8"},
      {initialize(nullptr), "curl/8"},
      {initialize(Json::array()), "curl/8"},
      {initialize(Json::array({Json{{"clientInfo", {{"name", "x"}}}}})), "curl/8"},
      {Json{{"method", "tools/call"}, {"params", {{"clientInfo", {{"name", "Claude"}}}}}}, "curl/8"},
      {Json{{"method", "Initialize"}, {"params", {{"clientInfo", {{"name", "Claude"}}}}}}, "curl/8"},
      {Json::array(), "curl/8"},
      {Json("initialize"), "curl/8"},
  };
  // The same request serves all rows, so only the message decides between the two sources.
  for (const auto& c : cases) EXPECT_EQ(initialize_client(c.message, request), c.client) << c.message.dump();
  // With neither source the name is an empty string, not an error.
  EXPECT_EQ(initialize_client(Json{{"method", "ping"}}, with_agent(std::nullopt)), "");
  // A long User-Agent is cut at 200 characters: 250 go in and 200 come out.
  EXPECT_EQ(initialize_client(Json::object(), with_agent(repeat("u", 250))), repeat("u", 200));
}

// These values are repeated as literals on purpose. Comparing a constant with itself would let a
// change through, whereas here a change has to be made twice. 4194304 is 4 * 1024 * 1024, so the
// MCP body limit is 4 MiB.
TEST(Conventions, Constants) {
  EXPECT_EQ(ITEMS_DISCARDED, "items.discarded");
  EXPECT_EQ(GONE_KEYS_CAP, 100u);
  EXPECT_EQ(THUMB_BUDGET, 3.0);
  EXPECT_EQ(RELAY_PING_SECONDS, 15.0);
  EXPECT_EQ(EVENTS_PING_SECONDS, 20.0);
  EXPECT_EQ(ASKED_BY_LIMIT, 64u);
  EXPECT_EQ(MCP_BODY_LIMIT, 4194304u);
  EXPECT_EQ(MCP_CLIENT_HEADER, "X-KS-MCP-Client");
  // "private" keeps thumbnails out of shared caches and max-age=300 lets a browser reuse one for
  // five minutes; "nosniff" stops it from guessing another content type.
  const HeaderList thumbs = {{"Cache-Control", "private, max-age=300"}, {"X-Content-Type-Options", "nosniff"}};
  EXPECT_EQ(THUMB_HEADERS, thumbs);
}

// Position is part of the contract: tests here reach rows by index, and the status map below goes
// by number. A registration inserted in the middle shifts all that follow, so those indexes and
// numbers must be moved along with it.
TEST(RouteTable, SeventyTwoRegistrationsInOrder) {
  const auto& rows = table::REGISTRATIONS();
  ASSERT_EQ(rows.size(), 72u);
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Numbers start at 1 and indexes at 0, so rows[8] is registration 9.
    EXPECT_EQ(rows[i].number, static_cast<int>(i + 1));
    // Method and path together must be unique. The same path may appear again under another
    // method.
    EXPECT_TRUE(seen.insert({rows[i].method, rows[i].path}).second) << rows[i].path;
    for (const auto& param : rows[i].params) {
      // A parameter read from the path needs its placeholder there, such as {project_id}. Without
      // one the router would have no value to hand over.
      if (param.source == table::Source::path) {
        EXPECT_NE(rows[i].path.find("{" + param.name + "}"), std::string::npos) << rows[i].path;
      }
    }
  }
  EXPECT_EQ(rows[0].path, "/health");
  EXPECT_EQ(rows[8].body_limit, MCP_BODY_LIMIT);
  // Registrations 10 and 11 share one handler, and the map below expects 405 from both.
  EXPECT_EQ(rows[9].handler, rows[10].handler);
  EXPECT_EQ(rows[9].method, "DELETE");
  // Keyed by registration number, not by index: 20 means rows[19]. A row that is not listed must
  // answer 200, so a new registration with another status needs an entry here.
  const std::map<int, int> not_200 = {{10, 405}, {11, 405}, {20, 201}, {30, 204}, {31, 204}, {37, 201},
                                      {42, 201}, {43, 204}, {44, 204}, {46, 204}, {48, 204}, {54, 204}};
  for (const auto& row : rows) {
    const auto found = not_200.find(row.number);
    EXPECT_EQ(row.status, found == not_200.end() ? 200 : found->second) << row.number;
  }
}

// The handlers the serving core binds, by name, cover the whole table and
// nothing else: a registration without one would not be routed at all.
TEST(RouteTable, EveryRegistrationIsBoundToAHandler) {
  // Declared before the app, so the folder is destroyed after it and the app's paths stay valid
  // for its whole life.
  ks_test::TempFolder root;
  App app(CoreContext{ks_core::paths::CorePaths(root.path(), root / "p", root / "d", root / "g"), "tok", 0,
                      std::nullopt, ""});
  const table::Handlers handlers = route_handlers(app);
  // A set, because handler names repeat in the table: registrations 10 and 11 name the same one.
  std::set<std::string> named;
  for (const auto& row : table::REGISTRATIONS()) {
    named.insert(row.handler);
    EXPECT_TRUE(handlers.contains(row.handler)) << row.number << " " << row.method << " " << row.path << ": "
                                                << row.handler << " is not bound";
  }
  // The opposite direction: the first loop finds registrations without a handler, this one finds
  // handlers that no registration names, as a renamed row would leave behind.
  for (const auto& [name, handler] : handlers) {
    EXPECT_TRUE(named.contains(name)) << name << " is bound but no registration names it";
    // A name can be present and still hold an empty function, which the lookup by name above would
    // not notice.
    EXPECT_TRUE(handler) << name << " is bound to nothing";
  }
}

// The whole text has to be a number: one sign and leading zeros are accepted, but spaces,
// fractions and exponents are not. One above the largest 64-bit value gives no result instead of
// wrapping round or being clamped.
TEST(RouteTable, ScalarConversions) {
  const std::pair<std::string, std::optional<std::int64_t>> integers[] = {
      {"0", 0}, {"12", 12}, {"-3", -3}, {"+5", 5}, {"007", 7}, {"9223372036854775807", INT64_MAX},
      {"", std::nullopt}, {"x", std::nullopt}, {"1.5", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"+-1", std::nullopt}, {"--1", std::nullopt}, {"-", std::nullopt}, {"1e3", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, value] : integers) EXPECT_EQ(table::parse_integer(text), value) << text;
  // The words match in any mix of case.
  for (const char* yes : {"true", "TRUE", "1", "yes", "Yes", "on", "ON"}) EXPECT_EQ(table::parse_boolean(yes), true);
  for (const char* no : {"false", "False", "0", "no", "NO", "off", "Off"}) EXPECT_EQ(table::parse_boolean(no), false);
  // Nothing is returned for an unknown word, so a caller can tell a bad value from a plain false.
  // Single letters and a leading space are not accepted.
  for (const char* neither : {"", "2", "y", "n", "truee", " true"}) EXPECT_EQ(table::parse_boolean(neither), std::nullopt);
}

TEST(RouteTable, DefaultsAndAbsentParameters) {
  const auto& rows = table::REGISTRATIONS();
  Request request = Request::make("GET", "/api/projects/p/items?dir=DESC&unseen=on");
  // No router runs in this test, so the path parameter that it would have matched is put in by
  // hand before the conversion.
  request.params["project_id"] = "p";
  table::Call call(request, 200);
  // Index 54 is registration 55. The conversion fills the call from three places: project_id from
  // the path, dir and unseen from the query, and offset, limit and order from the row's defaults.
  table::convert(rows[54], call);
  EXPECT_EQ(call.text("project_id"), "p");
  EXPECT_EQ(call.integer("offset"), 0);
  EXPECT_EQ(call.integer("limit"), 200);
  EXPECT_EQ(call.text("order"), "arrival");
  // Text is handed on as it was sent. The conversion does not lower the case, so whoever compares
  // the direction must allow for that.
  EXPECT_EQ(call.text("dir"), "DESC");
  EXPECT_TRUE(call.boolean("unseen"));
  // An absent flag reads as false, while since and state have no default and stay absent. Ask
  // has() or optional_integer() for those, so that "not given" is not mistaken for a value.
  EXPECT_FALSE(call.boolean("favorite"));
  EXPECT_FALSE(call.has("since"));
  EXPECT_FALSE(call.has("state"));
  EXPECT_EQ(call.optional_integer("since"), std::nullopt);

  Request activity = Request::make("GET", "/api/agent/activity");
  table::Call bare(activity, 200);
  table::convert(rows[16], bare);
  EXPECT_FALSE(bare.has("since"));
  EXPECT_EQ(bare.text("locale"), "en");
  // The default limit belongs to the registration: 500 here against 200 for the items above.
  EXPECT_EQ(bare.integer("limit"), 500);

  Request run = Request::make("POST", "/api/projects/p/run");
  run.params["project_id"] = "p";
  table::Call start(run, 200);
  table::convert(rows[44], start);
  // A POST without a body converts without an error and leaves the body unset, so a handler has to
  // check before it reads one.
  EXPECT_FALSE(start.body.has_value());
}

// Forms.

ks_sdk::SettingField port_field() {
  ks_sdk::SettingField field;
  field.id = "port";
  field.type = ks_sdk::SettingType::INTEGER;
  field.default_ = 8765;
  field.label = "settings.port.label";
  field.help = "settings.port.help";
  field.min = 1;
  field.max = 65535;
  field.level = ks_sdk::SettingLevel::ADVANCED;
  field.apply = ks_sdk::SettingApply::RESTART;
  return field;
}

// Without words the labels stay keys whatever the locale, here "uk". Properties that the field
// does not set are still sent, as null, false or an empty list, so a form can rely on the keys
// being there.
TEST(SettingsForm, CoreFieldTravelsAsKeys) {
  const Json shape = field_dict(port_field(), nullptr, "uk");
  const Json expected = Json::parse(R"({"id": "port", "type": "integer", "default": 8765,
      "label": "settings.port.label", "help": "settings.port.help", "options": [], "computed": false,
      "subjects": [], "modes": [], "deny_label": null, "allow_label": null, "min": 1, "max": 65535,
      "pattern": null, "required": false, "link": null, "level": "advanced", "apply": "restart",
      "secret": false, "visible_when": null, "wizard": null, "measures": null, "unit": null})");
  EXPECT_EQ(shape, expected);
  // The order of the keys is checked on its own, since it is part of the shape that goes out.
  std::vector<std::string> keys;
  for (const auto& [key, value] : shape.items()) keys.push_back(key);
  std::vector<std::string> wanted;
  for (const auto& [key, value] : expected.items()) wanted.push_back(key);
  EXPECT_EQ(keys, wanted);

  ks_sdk::SettingSection general{"general", "settings.general", std::nullopt, false, {port_field()}};
  const Json section = section_dict(general, nullptr, "en");
  EXPECT_EQ(section["label"], "settings.general");
  EXPECT_TRUE(section["help"].is_null());
  EXPECT_EQ(section["fields"].size(), 1u);

  ks_sdk::SettingField language;
  language.id = "language";
  language.type = ks_sdk::SettingType::CHOICE;
  language.label = "settings.language.label";
  language.options = {Json{{"value", "en"}}, Json{{"value", "de"}}};
  // An option that has just a value gets no label invented for it.
  EXPECT_EQ(field_dict(language, nullptr, "de")["options"], Json::parse(R"([{"value": "en"}, {"value": "de"}])"));
}

// The tables are uneven on purpose. German has no "q.best" or "rule.op.eq" and English has no
// "rule.op.contains", so a lookup has to move on to another table, and the expected text shows
// which one answered.
ks_sdk::i18n::Tables plugin_words() {
  return ks_sdk::i18n::read_tables(Json::parse(R"({
    "en": {"f.label": "Quality", "q.best": "Best", "tick": "", "rule.op.eq": "equals"},
    "de": {"f.label": "Qualität", "rule.op.contains": "hat"}})"));
}

TEST(SettingsForm, PluginTextsResolvedWithFallbacks) {
  const auto words = plugin_words();
  ks_sdk::SettingField field;
  field.id = "quality";
  field.type = ks_sdk::SettingType::RULES;
  field.label = "f.label";
  field.help = "f.help";
  // Three kinds of option: a label with a word, a label without one and no label at all. The
  // additional key on the first has to come through untouched.
  field.options = {Json{{"value", "best"}, {"label", "q.best"}, {"extra", 1}}, Json{{"value", "low"}, {"label", "q.low"}},
                   Json{{"value", "raw"}}};
  field.wizard = ks_sdk::WizardTick{"tick", std::nullopt, Json("best")};
  field.measures = "video.duration";
  ks_sdk::RuleSubject subject;
  subject.id = "name";
  subject.ops = {"eq", "contains", "between"};
  subject.parts = {ks_sdk::RulePart{"stem", std::nullopt, true}};
  field.subjects = {subject};

  // There is no Ukrainian table, so "uk-UA" ends at the plugin's English.
  const Json uk = field_dict(field, &words, "uk-UA");
  EXPECT_EQ(uk["label"], "Quality");  // English through the chain
  // A missing word is treated differently by place: help becomes null, the option label "q.low"
  // stays as its key, and the subject and its part, which have no label, show their ids.
  EXPECT_TRUE(uk["help"].is_null());
  EXPECT_EQ(uk["options"], Json::parse(R"([{"value": "best", "label": "Best", "extra": 1},
                                           {"value": "low", "label": "q.low"}, {"value": "raw"}])"));
  EXPECT_EQ(uk["wizard"], Json::parse(R"({"label": "quality", "help": null, "means": "best"})"));
  // The field sets no unit. It is derived from what the field measures, "video.duration".
  EXPECT_EQ(uk["unit"], "seconds");
  EXPECT_EQ(uk["subjects"][0]["label"], "name");
  EXPECT_EQ(uk["subjects"][0]["parts"], Json::parse(R"([{"id": "stem", "label": "stem", "named": true}])"));
  EXPECT_TRUE(uk["level"].is_null() && uk["apply"].is_null());
  EXPECT_FALSE(uk.contains("remember"));

  const Json de = field_dict(field, &words, "de");
  EXPECT_EQ(de["label"], "Qualität");
  const Json& ops = de["subjects"][0]["ops"];
  EXPECT_EQ(ops[0]["label"], "ist");  // German first: the common words' before the plugin's English
  // In English the plugin's "equals" wins over the common word, which is "is" as the last check of
  // this test shows. Within one language the plugin therefore comes first.
  EXPECT_EQ(field_dict(field, &words, "en")["subjects"][0]["ops"][0]["label"], "equals");
  EXPECT_EQ(ops[1]["label"], "hat");
  EXPECT_EQ(ops[2]["id"], "between");
  EXPECT_NE(ops[2]["label"], "between");  // the common words' German

  // Without words (a core section) an operator's label is its key.
  EXPECT_EQ(field_dict(field, nullptr, "de")["subjects"][0]["ops"][0]["label"], "rule.op.eq");
  // Empty tables are not the same as no tables. With empty ones the common words still answer and
  // the label falls back to the field's id; with a null pointer the keys themselves are shown.
  const ks_sdk::i18n::Tables empty;
  const Json bare = field_dict(field, &empty, "en");
  EXPECT_EQ(bare["label"], "quality");
  EXPECT_EQ(bare["subjects"][0]["ops"][0]["label"], "is");
}

// A missing menu is null and not an empty object. The help key "nothing" has no word and becomes
// null, as a field's help does.
TEST(SettingsForm, Menu) {
  const auto words = plugin_words();
  EXPECT_TRUE(menu_dict(nullptr, &words, "en").is_null());
  ks_sdk::Menu menu{"sec", "pick", {ks_sdk::Offer{"a", "q.best", ""}, ks_sdk::Offer{"b", "", "nothing"}}};
  EXPECT_EQ(menu_dict(&menu, &words, "en"), Json::parse(R"({"section": "sec", "field": "pick", "options": [
      {"id": "a", "label": "Best", "help": null}, {"id": "b", "label": null, "help": null}]})"));
}

// Verdicts and phrases.

ks_sdk::Manifest video_manifest() {
  ks_sdk::Manifest manifest;
  manifest.id = "video";
  ks_sdk::SettingField resolution;
  resolution.id = "resolution";
  resolution.type = ks_sdk::SettingType::CHOICE;
  // These values are strings and those of fps are numbers, so the narrowing below is tried on both
  // kinds.
  resolution.options = {Json{{"value", "1080"}}, Json{{"value", "720"}}, Json{{"value", "480"}}};
  ks_sdk::SettingField fps;
  fps.id = "fps";
  fps.type = ks_sdk::SettingType::CHOICE;
  fps.options = {Json{{"value", 30}}, Json{{"value", 60}}};
  ks_sdk::SettingField title;
  title.id = "title";
  title.type = ks_sdk::SettingType::STRING;
  manifest.settings_schema = {ks_sdk::SettingSection{"main", std::nullopt, std::nullopt, false, {resolution, fps, title}}};
  // Codec is declared in the global settings alone, which lets the test show that a verdict cannot
  // offer values for a global setting.
  ks_sdk::SettingField global;
  global.id = "codec";
  global.type = ks_sdk::SettingType::CHOICE;
  global.options = {Json{{"value", "h264"}}};
  manifest.global_settings = {ks_sdk::SettingSection{"g", std::nullopt, std::nullopt, false, {global}}};
  manifest.i18n = ks_sdk::i18n::read_tables(Json::parse(R"({"en": {"why": "Only {n} left"}, "uk": {"why": "Лишилось {n}"}})"));
  return manifest;
}

// The weight follows the values so that the tests can see whether the narrowed key keeps its place
// in the middle.
Json verdict_with(Json available) {
  return Json{{"url", "https://a.example/v"}, {"verdict", "mine"}, {"available_values", std::move(available)}, {"weight", 2}};
}

// Values that the plugin reports are kept when the project schema declares them as options. The
// order and duplicates of the report stay: 720, 4k, 1080, 720 becomes 720, 1080, 720.
TEST(VerdictShape, NarrowedToDeclaredValues) {
  const auto manifest = video_manifest();
  struct Case {
    Json available;
    Json expected;  // discarded: the key is gone
  };
  const Json gone(Json::value_t::discarded);
  // Values are matched as JSON and then written as text. For fps, 60 matches and becomes "60", and
  // 30.0 equals the declared 30 and becomes "30.0", but the string "30" does not match. In the
  // same way the number 1080 does not match the declared "1080". A setting whose value is not a
  // list is dropped.
  const Case cases[] = {
      {Json::parse(R"({"resolution": ["720", "4k", "1080", "720"]})"), Json::parse(R"({"resolution": ["720", "1080", "720"]})")},
      {Json::parse(R"({"fps": [60, "30", 30.0, [30], {"v": 30}]})"), Json::parse(R"({"fps": ["60", "30.0"]})")},
      {Json::parse(R"({"resolution": [1080]})"), gone},
      {Json::parse(R"({"title": ["x"], "codec": ["h264"], "nothing": ["a"]})"), gone},
      {Json::parse(R"({"resolution": "720", "fps": [30]})"), Json::parse(R"({"fps": ["30"]})")},
      {Json::parse(R"({"fps": [30], "resolution": ["480"]})"), Json::parse(R"({"fps": ["30"], "resolution": ["480"]})")},
  };
  for (const auto& c : cases) {
    const Json given = verdict_with(c.available);
    const Json narrowed = narrowed_to_schema(given, &manifest);
    EXPECT_EQ(given, verdict_with(c.available));  // never changed in place
    // When no setting is left, the key itself goes, so a reader does not meet an empty object.
    if (c.expected.is_discarded()) {
      EXPECT_EQ(narrowed, Json::parse(R"({"url": "https://a.example/v", "verdict": "mine", "weight": 2})")) << c.available;
    } else {
      EXPECT_EQ(narrowed["available_values"], c.expected) << c.available;
      std::vector<std::string> keys;
      for (const auto& [key, value] : narrowed.items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"url", "verdict", "available_values", "weight"}));
    }
  }
  // Something other than an object under the key is passed on unchanged, neither narrowed nor
  // removed.
  for (const Json& odd : {Json(nullptr), Json("720"), Json::array({"720"})}) {
    EXPECT_EQ(narrowed_to_schema(verdict_with(odd), &manifest), verdict_with(odd));
  }
  const Json plain{{"url", "u"}, {"verdict", "not_mine"}};
  EXPECT_EQ(narrowed_to_schema(plain, &manifest), plain);
  // Without a manifest there is no schema to narrow by, so even the undeclared "4k" stays.
  EXPECT_EQ(narrowed_to_schema(verdict_with(Json::parse(R"({"resolution": ["4k"]})")), nullptr),
            verdict_with(Json::parse(R"({"resolution": ["4k"]})")));
}

// The text comes from error_key, with params filled into its placeholders: "Only {n} left" with n
// = 2 gives "Only 2 left". The locale "de-AT" has no table in this plugin and falls back to
// English.
TEST(VerdictShape, WordedInTheLocale) {
  const auto manifest = video_manifest();
  const Json refused{{"url", "u"}, {"verdict", "not_mine"}, {"error_key", "why"}, {"params", {{"n", 2}}}};
  EXPECT_EQ(with_text(refused, &manifest, "uk")["text"], "Лишилось 2");
  EXPECT_EQ(with_text(refused, &manifest, "de-AT")["text"], "Only 2 left");
  const Json failed{{"url", "u"}, {"verdict", "unreachable"}, {"error_key", "probe.failed"}, {"params", {{"detail", "x"}}}};
  // The core has words of its own for "probe.failed", so this verdict can be worded without any
  // plugin.
  EXPECT_EQ(with_text(failed, nullptr, "en")["text"], "The plugin could not check this address");
  const Json unknown{{"url", "u"}, {"verdict", "mine"}, {"error_key", "no.such"}};
  EXPECT_EQ(with_text(unknown, &manifest, "en")["text"], "no.such");
  const Json with_params{{"url", "u"}, {"verdict", "mine"}, {"error_key", "no.such"}, {"params", {{"a", 1}}}};
  // A key without a word is shown as it is, followed by its parameters in single quotes, so the
  // details are not lost.
  EXPECT_EQ(with_text(with_params, &manifest, "en")["text"], "no.such {'a': 1}");
  const Json replaced{{"text", "old"}, {"error_key", "why"}, {"params", {{"n", 1}}}, {"verdict", "mine"}};
  const Json worded = with_text(replaced, &manifest, "en");
  // An old text is replaced where it stands and keeps its place as the first key.
  EXPECT_EQ(worded.begin().key(), "text");
  EXPECT_EQ(worded["text"], "Only 1 left");
  // An error key that counts as nothing adds no text at all, and the verdict comes back as it was.
  for (const Json& key : {Json(nullptr), Json(""), Json(0), Json(false)}) {
    const Json quiet{{"url", "u"}, {"verdict", "mine"}, {"error_key", key}};
    EXPECT_EQ(with_text(quiet, &manifest, "en"), quiet);
  }
  const Json none{{"url", "u"}, {"verdict", "mine"}};
  EXPECT_EQ(with_text(none, &manifest, "en"), none);
}

// The result is rebuilt from two keys, pattern first and then space, so others are dropped. A
// missing space is filled in, but one that is present and not a string refuses the whole phrase.
// The pattern is not compiled here: "((" passes although it is no valid expression, so a user of
// the phrase must expect that.
TEST(PhraseShape, OnlyAWellShapedPattern) {
  struct Case {
    Json raw;
    Json phrase;
  };
  const Case cases[] = {
      {Json{{"pattern", "/s/([^/]+)"}, {"space", "-"}}, Json{{"pattern", "/s/([^/]+)"}, {"space", "-"}}},
      {Json{{"pattern", "(("}}, Json{{"pattern", "(("}, {"space", ""}}},
      {Json{{"space", "+"}, {"pattern", "p"}, {"extra", 1}}, Json{{"pattern", "p"}, {"space", "+"}}},
      {Json{{"pattern", ""}}, nullptr},
      {Json{{"pattern", 5}}, nullptr},
      {Json{{"space", "-"}}, nullptr},
      {Json{{"pattern", "p"}, {"space", nullptr}}, nullptr},
      {Json{{"pattern", "p"}, {"space", 1}}, nullptr},
      {Json("p"), nullptr},
      {Json::array({"p"}), nullptr},
      {Json(nullptr), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(phrase_dict(c.raw), c.phrase) << c.raw.dump();
}

// The plugin shape.

TEST(PluginShape, KeysNamesAndForm) {
  ks_sdk::Manifest manifest = video_manifest();
  manifest.version = "1.2.0";
  manifest.protocol = ks_sdk::PROTOCOL_VERSION;
  manifest.addresses = {"*.example", "https://b.example/*"};
  manifest.name = "n";
  manifest.i18n = ks_sdk::i18n::read_tables(Json::parse(R"({"en": {"n": "Video"}, "uk": {"n": "Відео"}})"));
  plugins::InstalledPlugin plugin{manifest, {}, {}};
  const Json en = plugin_dict(plugin, "en");
  std::vector<std::string> keys;
  for (const auto& [key, value] : en.items()) keys.push_back(key);
  // The order of the keys is checked as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "version", "protocol", "compatible", "usable",
                                            "addresses", "settings_schema", "unmet"}));
  EXPECT_EQ(en["name"], "Video");
  EXPECT_TRUE(en["description"].is_null());
  EXPECT_EQ(en["protocol"], ks_sdk::PROTOCOL_VERSION);
  EXPECT_TRUE(en["compatible"].get<bool>() && en["usable"].get<bool>());
  EXPECT_EQ(en["addresses"], Json::array({"*.example", "https://b.example/*"}));
  ASSERT_EQ(en["settings_schema"].size(), 1u);  // global settings never appear
  EXPECT_EQ(en["settings_schema"][0]["id"], "main");
  EXPECT_EQ(en["unmet"], Json::array());
  const Json uk = plugin_dict(plugin, "uk-UA");
  EXPECT_EQ(uk["name"], "Відео");
  // Replacing the name must make the two shapes equal, which proves that nothing else in this
  // shape depends on the locale.
  Json same = uk;
  same["name"] = "Video";
  EXPECT_EQ(same, en);

  manifest.name = std::nullopt;
  // One above the supported protocol makes the plugin incompatible. It still gets a full shape,
  // with its id in place of the missing name and the unmet need listed, so it can be shown along
  // with the reason.
  manifest.protocol = ks_sdk::PROTOCOL_VERSION + 1;
  ks_sdk::Predicate tool{ks_sdk::PredicateKind::EXECUTABLE, "ffmpeg", std::nullopt};
  plugins::InstalledPlugin old{manifest, {plugins::Unmet{tool, "ffmpeg not found on PATH"}}, {}};
  const Json shape = plugin_dict(old, "en");
  EXPECT_EQ(shape["name"], "video");
  EXPECT_FALSE(shape["compatible"].get<bool>());
  EXPECT_FALSE(shape["usable"].get<bool>());
  EXPECT_EQ(shape["unmet"], Json::parse(R"([{"kind": "executable", "detail": "ffmpeg not found on PATH", "label": null}])"));
}

// No plugin chosen and a plugin that is not installed give the same null, so a caller cannot tell
// the two apart by this answer.
TEST(PluginShape, NoFormForNoPlugin) {
  ks_test::TempFolder root("ks-schema");
  const plugins::PluginRegistry registry(root.path());
  EXPECT_TRUE(schema_for(registry, std::nullopt, "en").is_null());
  EXPECT_TRUE(schema_for(registry, "gone", "en").is_null());
}

// The run shape and its localisation per listener.

Json run_payload(const Json& plugin_id) {
  // The three rows cover the cases of wording: a plugin row with a word and parameters, a row of
  // the core, and a plugin row with neither a word nor parameters.
  return Json{{"id", "r1"},
              {"project_id", "p1"},
              {"plugin_id", plugin_id},
              {"state", "running"},
              {"error_key", "got.stuck"},
              {"error_params", {{"n", 3}}},
              {"rows", Json::array({Json{{"source", "plugin"}, {"label", "pages"}, {"params", {{"n", 2}}}, {"value", 1}},
                                    Json{{"source", "core"}, {"label", "core.progress.files"}, {"value", 5}},
                                    Json{{"source", "plugin"}, {"label", "bare"}}})},
              {"in_flight", Json::array()}};
}

// One published payload is worded separately for each listener's locale. It must therefore stay
// unchanged: text written into it for one listener would reach the next in the wrong language.
TEST(RunShape, PluginRowsWordedPerListener) {
  ks_test::TempFolder root("ks-runs");
  ks_test::write_plugin(root.path(), "gallery",
                        Json{{"i18n", {{"en", {{"pages", "Pages: {n}"}, {"got.stuck", "Stuck after {n}"}}},
                                       {"uk", {{"pages", "Сторінок: {n}"}}}}}});
  const plugins::PluginRegistry registry(root.path());
  const Json published = run_payload("gallery");
  const Json uk = localised_run(registry, published, "uk");
  const Json en = localised_run(registry, published, "en");
  EXPECT_EQ(published, run_payload("gallery"));  // never written into
  EXPECT_EQ(uk["rows"][0]["text"], "Сторінок: 2");
  EXPECT_EQ(en["rows"][0]["text"], "Pages: 2");
  EXPECT_EQ(std::prev(uk["rows"][0].end()).key(), "text");
  EXPECT_EQ(uk["rows"][1], published["rows"][1]);  // a core row keeps its key and gets no text
  EXPECT_EQ(en["rows"][2]["text"], "bare");
  // The plugin has no Ukrainian word for the error, so the English one is used, while the row
  // above it is in Ukrainian. The fallback is made for each key, not for the whole run.
  EXPECT_EQ(uk["error_text"], "Stuck after 3");
  EXPECT_EQ(std::prev(uk.end()).key(), "error_text");
  std::vector<std::string> keys;
  for (const auto& [key, value] : uk.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "plugin_id", "state", "error_key", "error_params", "rows",
                                            "in_flight", "error_text"}));

  // A plugin no longer installed: its keys show as keys with their parameters.
  const Json orphan = localised_run(registry, run_payload("removed"), "en");
  EXPECT_EQ(orphan["rows"][0]["text"], "pages {'n': 2}");
  EXPECT_EQ(orphan["error_text"], "got.stuck {'n': 3}");
  Json quiet = run_payload(nullptr);
  for (const Json& none : {Json(nullptr), Json("")}) {
    quiet["error_key"] = none;
    // Unlike a verdict, a run without an error still carries the key, as null.
    EXPECT_TRUE(localised_run(registry, quiet, "en")["error_text"].is_null());
  }
  quiet["error_key"] = "got.stuck";
  quiet["error_params"] = nullptr;
  // With null parameters the key stands alone, without a pair of braces after it.
  EXPECT_EQ(localised_run(registry, quiet, "en")["error_text"], "got.stuck");

  Json scratch;
  const Json queue{{"waiting", Json::array()}};
  // The addresses are compared, not the contents: an event that needs no wording comes back as the
  // payload itself and not as a copy. The payload therefore has to outlive the result.
  EXPECT_EQ(&localised(registry, "queue.changed", queue, "uk", scratch), &queue);
  EXPECT_EQ(localised(registry, "run.progress", published, "uk", scratch)["rows"][0]["text"], "Сторінок: 2");

  EXPECT_EQ(plugin_name(registry, "gallery", "en"), "gallery");
  // An uninstalled plugin has no name to show, not even its id, and cannot be run.
  EXPECT_EQ(plugin_name(registry, "removed", "en"), std::nullopt);
  EXPECT_TRUE(runnable_now(registry, "gallery"));
  EXPECT_FALSE(runnable_now(registry, "removed"));
  EXPECT_FALSE(runnable_now(registry, std::nullopt));
}

// The project and trash shapes.

ks_core::projects::Project project_with(std::optional<std::string> plugin_id) {
  ks_core::projects::ProjectFields fields;
  fields.id = "0123456789abcdef";
  fields.name = "Birds";
  fields.destination = "/data/birds";
  fields.plugin_id = std::move(plugin_id);
  fields.created_at = "2026-01-02T03:04:05+00:00";
  fields.sources = {"https://b.example/x", "https://a.example/y"};
  // Both groups of settings mix a value that must be hidden with an ordinary one, so a test can
  // see that the first goes and the second stays.
  fields.settings = Json{{"token", "s3cret"}, {"quality", "best"}};
  fields.section_settings = Json{{"login", {{"password", "p"}, {"user", "u"}}}};
  fields.seen = false;
  return ks_core::projects::Project(fields);
}

TEST(ProjectShape, KeysSecretsAndExtras) {
  ks_test::TempFolder root("ks-project-shape");
  // The type "secret" in this schema is what keeps the token out of the project's settings. For
  // section settings the schema says nothing; their hidden keys come from the callback in the
  // sources below.
  ks_test::write_plugin(root.path() / "plugins", "gallery",
                        Json{{"settings_schema", Json::array({Json{{"id", "main"}, {"label", "m"}, {"fields", Json::array({
                            Json{{"id", "token"}, {"type", "secret"}, {"label", "t"}},
                            Json{{"id", "quality"}, {"type", "string"}, {"label", "q"}}})}}})}});
  const plugins::PluginRegistry registry(root.path() / "plugins");
  const ks_core::paths::CorePaths paths(root.path(), root.path() / "projects", root.path() / "dl", root.path() / "plugins");
  // Counts the calls of the stamp callback. One shape may ask for it once, although both has_cover
  // and cover_at depend on the answer.
  int stamps = 0;
  const ProjectShapeSources sources{
      paths, registry, [](const std::string&) { return std::optional<std::int64_t>(2); },
      [](const std::string& plugin, const std::string& section) {
        return plugin == "gallery" && section == "login" ? std::vector<std::string>{"password"} : std::vector<std::string>{};
      },
      [&stamps](const std::filesystem::path&) {
        ++stamps;
        return std::optional<std::string>("1700000000000000000");
      }};
  const Json shape = project_dict(project_with("gallery"), sources, "en");
  EXPECT_EQ(stamps, 1);
  std::vector<std::string> keys;
  for (const auto& [key, value] : shape.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "destination", "plugin_id", "plugin_name", "plugin_state_dir",
                                            "runnable", "queued_position", "created_at", "seen", "sources", "sites", "tags",
                                            "description", "settings", "section_settings", "run", "files_count",
                                            "files_size", "has_cover", "cover_at"}));
  // Hidden values are left out together with their keys, not masked.
  EXPECT_EQ(shape["settings"], Json::parse(R"({"quality": "best"})"));
  EXPECT_EQ(shape["section_settings"], Json::parse(R"({"login": {"user": "u"}})"));
  EXPECT_EQ(shape["plugin_name"], "gallery");
  EXPECT_EQ(shape["plugin_state_dir"], (paths.project_dir("0123456789abcdef") / "plugins" / "gallery").string());
  EXPECT_TRUE(shape["runnable"].get<bool>());
  EXPECT_EQ(shape["queued_position"], 2);
  EXPECT_EQ(shape["sources"], Json::array({"https://b.example/x", "https://a.example/y"}));
  // Not supplied, so null: the shape does not count files or look up a run by itself.
  EXPECT_TRUE(shape["files_count"].is_null() && shape["files_size"].is_null() && shape["run"].is_null());
  EXPECT_TRUE(shape["has_cover"].get<bool>());
  // The stamp travels as text. With 19 digits it lies above 2^53, up to which a double holds every
  // integer exactly, so a JavaScript client could round it as a number.
  EXPECT_EQ(shape["cover_at"], "1700000000000000000");

  // The optional extras follow in the order run, settings schema, warnings and downloaded files.
  // Empty warnings leave their key out, but an empty schema and a count of 0 are real answers and
  // are sent.
  const Json extended = project_dict(project_with("gallery"), sources, "en",
                                     {Json{{"id", "r"}}, Json::array(), std::vector<std::string>{}, 0});
  EXPECT_EQ(extended["run"], Json::parse(R"({"id": "r"})"));
  EXPECT_EQ(extended["settings_schema"], Json::array());
  EXPECT_FALSE(extended.contains("warnings"));
  EXPECT_EQ(extended["downloaded_files"], 0);

  // The callbacks may be null. Without a stamp callback the project has no cover.
  const ProjectShapeSources bare{paths, registry, nullptr, nullptr, nullptr};
  const Json orphan = project_dict(project_with("removed"), bare, "en");
  EXPECT_EQ(orphan["plugin_id"], "removed");
  EXPECT_TRUE(orphan["plugin_name"].is_null());
  EXPECT_FALSE(orphan["runnable"].get<bool>());
  // The folder follows from the project and its plugin id, not from the registry, so it is still
  // given after the plugin has been removed.
  EXPECT_FALSE(orphan["plugin_state_dir"].is_null());
  EXPECT_FALSE(orphan["has_cover"].get<bool>());
  // Without a plugin id the name and the folder are null too, and the project cannot be run.
  const Json none = project_dict(project_with(std::nullopt), bare, "en");
  EXPECT_TRUE(none["plugin_id"].is_null() && none["plugin_name"].is_null() && none["plugin_state_dir"].is_null());
  EXPECT_FALSE(none["runnable"].get<bool>());
}

TEST(TrashShape, EightKeysNoSettings) {
  // The fields are filled by position, so their order has to match the record's declaration. The
  // two lists, sources and tags, stand side by side with the same form, and swapping them would
  // still compile; the different values "u" and "t" reveal it.
  const Json shape = deleted_dict({"fedcba9876543210", "Birds", "/data/birds", std::nullopt, {"u"}, {"t"}, true,
                                   "2026-01-02T03:04:05+00:00"});
  EXPECT_EQ(shape, Json::parse(R"({"id": "fedcba9876543210", "name": "Birds", "destination": "/data/birds",
      "plugin_id": null, "sources": ["u"], "tags": ["t"], "files_removed": true, "deleted_at": "2026-01-02T03:04:05+00:00"})"));
  EXPECT_EQ(shape.begin().key(), "id");
}

}  // namespace
