/*
 * Feeds JSON-RPC messages to McpProtocol and compares the answers, the log lines and the wire
 * forms. A Stubs object sits behind the protocol: its hooks list tools, run calls, supply
 * instructions and count hellos, and its flags make the first three throw. Messages go through
 * handle(), which runs a fresh loop until the coroutine ends, so state carried between messages,
 * such as the calls and hellos, sits in Stubs. A hook's failure must reach the client as one fixed
 * text, with the detail left to the log. The last two tests call wire_tool, wire_result and
 * client_of directly.
 */
#include "ks_core/mcp/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "log_capture.hpp"

namespace {

using ks_core::agent::CallOutcome;
using ks_core::mcp::McpProtocol;
using ks_sdk::Json;

Json j(const char* text) { return ks_sdk::read_json(text); }

struct Stubs {
  // The hooks read these members when they run, not when protocol() is called, and reach them
  // through this. A Stubs must therefore outlive the protocol it made and must not move.
  int hellos = 0;
  std::vector<Json> calls;
  bool list_raises = false, call_raises = false, instructions_raise = false;
  std::string instructions = "Use identify first.";

  McpProtocol protocol() {
    return McpProtocol({
        .version = "6.1.0",
        .list_tools = [this]() -> boost::asio::awaitable<std::vector<Json>> {
          if (list_raises) throw std::runtime_error("secret detail of the listing");
          co_return std::vector<Json>{Json{{"name", "identify"}}};
        },
        .call_tool = [this](std::string name, Json arguments, std::string client) -> boost::asio::awaitable<CallOutcome> {
          if (call_raises) throw std::runtime_error("secret detail of the call");
          // A call is noted with the arguments as the protocol passes them on, which shows whether
          // it filled in a default.
          calls.push_back(Json{{"name", name}, {"arguments", arguments}, {"client", client}});
          CallOutcome outcome;
          outcome.structured = Json{{"ok", true}};
          outcome.text = "done";
          co_return outcome;
        },
        .instructions = [this]() -> boost::asio::awaitable<std::string> {
          if (instructions_raise) throw std::runtime_error("secret detail of the instructions");
          co_return instructions;
        },
        .on_hello = [this]() -> boost::asio::awaitable<void> {
          ++hellos;
          co_return;
        },
    });
  }
};

// An empty result means that the protocol had nothing to send, as for a notification.
std::optional<Json> handle(const McpProtocol& protocol, const Json& message, std::string client = "app 1") {
  boost::asio::io_context loop;
  std::optional<Json> answer;
  boost::asio::co_spawn(
      loop, [&]() -> boost::asio::awaitable<void> { answer = co_await protocol.handle(message, client); },
      [](std::exception_ptr failure) {
        // Rethrowing sends a failure out of loop.run() into the test. Without it an exception
        // would leave answer empty and look like a notification.
        if (failure) std::rethrow_exception(failure);
      });
  loop.run();
  return answer;
}

TEST(McpProtocol, AnswersEachMessageAsJsonRpcSays) {
  struct Case {
    const char* message;
    const char* answer;  // nullptr: nothing
  };
  // The rows also fix the order of the checks. The version comes before the id is used: id 1
  // without jsonrpc is answered with id null. Params come before the method lookup, so an unknown
  // method with params "x" gives -32602 and not -32601. The tool's name comes before its
  // arguments. A message is a notification when id is absent; an id of null still gets an answer.
  // Params of [] or null, and arguments of [], count as empty objects.
  const Case cases[] = {
      {R"({"jsonrpc": "2.0", "method": "ping"})", nullptr},
      {R"({"jsonrpc": "2.0"})", nullptr},
      {R"({"jsonrpc": "2.0", "method": "nope", "params": 5})", nullptr},
      {R"({"jsonrpc": "2.0", "id": null, "method": "ping"})", R"({"jsonrpc": "2.0", "id": null, "result": {}})"},
      {R"({"id": 1, "method": "ping"})",
       R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "not a JSON-RPC 2.0 message"}})"},
      {R"({"jsonrpc": 2.0, "method": "ping"})",
       R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "not a JSON-RPC 2.0 message"}})"},
      {R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])",
       R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "not a JSON-RPC 2.0 message"}})"},
      {R"("ping")", R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32600, "message": "not a JSON-RPC 2.0 message"}})"},
      {R"({"jsonrpc": "2.0", "id": 7, "result": {}})",
       R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32600, "message": "a request needs a method"}})"},
      {R"({"jsonrpc": "2.0", "id": 7, "method": 5})",
       R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32600, "message": "a request needs a method"}})"},
      {R"({"jsonrpc": "2.0", "id": 7, "method": ""})",
       R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "method not found: "}})"},
      {R"({"jsonrpc": "2.0", "id": 7, "method": "server/discover"})",
       R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "method not found: server/discover"}})"},
      {R"({"jsonrpc": "2.0", "id": 7, "method": "Ping"})",
       R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32601, "message": "method not found: Ping"}})"},
      {R"({"jsonrpc": "2.0", "id": {"a": [1]}, "method": "ping", "params": []})",
       R"({"jsonrpc": "2.0", "id": {"a": [1]}, "result": {}})"},
      {R"({"jsonrpc": "2.0", "id": 7, "method": "ping", "params": null})", R"({"jsonrpc": "2.0", "id": 7, "result": {}})"},
      {R"({"jsonrpc": "2.0", "id": 7, "method": "ping", "params": [1]})",
       R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32602, "message": "params must be an object"}})"},
      {R"({"jsonrpc": "2.0", "id": 7, "method": "unknown", "params": "x"})",
       R"({"jsonrpc": "2.0", "id": 7, "error": {"code": -32602, "message": "params must be an object"}})"},
      {R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {"cursor": "x"}})",
       R"({"jsonrpc": "2.0", "id": 2, "result": {"tools": [{"name": "identify"}]}})"},
      {R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "", "arguments": 5}})",
       R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "tools/call needs the tool's name"}})"},
      {R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": 4}})",
       R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "tools/call needs the tool's name"}})"},
      {R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "x", "arguments": [1]}})",
       R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "arguments must be an object"}})"},
      {R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "x", "arguments": "t"}})",
       R"({"jsonrpc": "2.0", "id": 3, "error": {"code": -32602, "message": "arguments must be an object"}})"},
      {R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "x", "arguments": []}})",
       R"({"jsonrpc": "2.0", "id": 3, "result": {"content": [{"type": "text", "text": "done"}],
           "structuredContent": {"ok": true}, "isError": false}})"},
  };
  Stubs stubs;
  const McpProtocol protocol = stubs.protocol();
  for (const Case& c : cases) {
    const auto answer = handle(protocol, j(c.message));
    if (!c.answer) {
      EXPECT_FALSE(answer) << c.message;
      continue;
    }
    ASSERT_TRUE(answer) << c.message;
    // Both sides pass through the same writer, so spaces in the table do not count but the order
    // of keys does.
    EXPECT_EQ(ks_sdk::write_json(*answer), ks_sdk::write_json(j(c.answer))) << c.message;
  }
  // The table has five tools/call rows, and four are refused before the hook. The one that gets
  // through had arguments [], which arrives as {}.
  ASSERT_EQ(stubs.calls.size(), 1u);
  EXPECT_EQ(stubs.calls[0], j(R"({"name": "x", "arguments": {}, "client": "app 1"})"));
}

TEST(McpProtocol, InitializeChoosesAVersionAndAlwaysCarriesInstructions) {
  Stubs stubs;
  // An empty text must still appear as an instructions key in the answer.
  stubs.instructions = "";
  const McpProtocol protocol = stubs.protocol();
  // A version the server knows is echoed. An unknown one, a number in place of text and a missing
  // one are answered with 2025-11-25 rather than an error.
  const std::pair<const char*, const char*> versions[] = {
      {R"({"protocolVersion": "2025-06-18"})", "2025-06-18"}, {R"({"protocolVersion": "2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion": 20250618})", "2025-11-25"},     {"{}", "2025-11-25"}};
  for (const auto& [params, chosen] : versions) {
    Json message = j(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize"})");
    message["params"] = j(params);
    const auto answer = handle(protocol, message);
    ASSERT_TRUE(answer);
    EXPECT_EQ(ks_sdk::write_json((*answer)["result"]),
              std::string(R"({"protocolVersion":")") + chosen +
                  R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"kestrin","title":"Kestrin","version":"6.1.0"},"instructions":""})");
  }
  // One hello per initialize, whichever version was chosen.
  EXPECT_EQ(stubs.hellos, 4);
}

TEST(McpProtocol, AFailureAnswersInternalErrorAndOnlyTheLogHasTheDetail) {
  ks_test::LogCapture log("ks_core.mcp.protocol");
  Stubs stubs;
  // The three flags do not hide one another, since the messages below each reach a different
  // failing hook.
  stubs.list_raises = stubs.call_raises = stubs.instructions_raise = true;
  const McpProtocol protocol = stubs.protocol();
  const char* messages[] = {
      R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})",
      R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "x"}})",
      R"({"jsonrpc": "2.0", "id": 3, "method": "initialize"})",
  };
  int id = 1;
  for (const char* message : messages) {
    const auto answer = handle(protocol, j(message));
    ASSERT_TRUE(answer);
    // The id comes back even on a failure, so that the client can match the answer to its request.
    // The messages carry 1, 2 and 3 in order, which id++ follows.
    EXPECT_EQ(*answer, Json({{"jsonrpc", "2.0"}, {"id", id++},
                             {"error", {{"code", -32603}, {"message", "Internal error; the details are in Kestrin's log."}}}}));
  }
  // The hello was noted before the instructions failed.
  EXPECT_EQ(stubs.hellos, 1);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 finds a match at the start of the line or none, so it tests the prefix
  // and leaves the rest open.
  EXPECT_EQ(lines[0].rfind("error MCP 'tools/list' failed", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("secret detail of the listing"), std::string::npos);
  EXPECT_EQ(lines[1].rfind("error MCP 'tools/call' failed", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("error MCP 'initialize' failed", 0), 0u) << lines[2];
}

TEST(McpProtocol, WireFormsOfToolsAndResults) {
  const Json declaration = j(R"({"name": "fetch", "description": "Fetch.", "input_schema": {"type": "object"},
      "hints": {"destructive": true}, "audience": ["agent"], "timeout_s": 50.0, "requires": []})");
  // input_schema is renamed, and audience, timeout_s and requires stay off the wire. The four
  // annotations are written in full: a hint that was not declared becomes false, as readOnlyHint
  // does here.
  EXPECT_EQ(ks_sdk::write_json(ks_core::mcp::wire_tool(declaration)),
            R"({"name":"fetch","description":"Fetch.","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":false}})");
  Json bare = declaration;
  bare.erase("hints");
  EXPECT_EQ(ks_core::mcp::wire_tool(bare)["annotations"],
            j(R"({"readOnlyHint": false, "destructiveHint": false, "idempotentHint": false, "openWorldHint": false})"));
  Json nameless = declaration;
  // The name is still there; it is the missing input_schema that makes wire_tool throw.
  nameless.erase("input_schema");
  EXPECT_ANY_THROW(ks_core::mcp::wire_tool(nameless));

  // No text is set, yet the content starts with an empty text block before the images. The image
  // pairs hold the type first and the base64 data second, and the data goes out unchanged.
  CallOutcome outcome;
  outcome.is_error = true;
  outcome.structured = Json{{"code", "UNKNOWN_TOOL"}};
  outcome.images = {{"image/png", "iVBORw=="}, {"image/jpeg", "YWI="}};
  EXPECT_EQ(ks_sdk::write_json(ks_core::mcp::wire_result(outcome)),
            R"({"content":[{"type":"text","text":""},{"type":"image","data":"iVBORw==","mimeType":"image/png"},{"type":"image","data":"YWI=","mimeType":"image/jpeg"}],"structuredContent":{"code":"UNKNOWN_TOOL"},"isError":true})");
}

TEST(McpProtocol, ClientOfNamesTheClientOrNothing) {
  // The parts that are present are joined by a space, so a version alone gives 1.2 without a
  // leading space. Null, an empty name and the number 0 count as absent, while version 3 gives
  // "3". A clientInfo that is not an object gives an empty string, but params that are an array
  // throw.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", ""},
      {R"({"clientInfo": "claude"})", ""},
      {R"({"clientInfo": {"version": "1.2"}})", "1.2"},
      {R"({"clientInfo": {"name": "  claude code  "}})", "claude code"},
      {R"({"clientInfo": {"name": "", "version": 3}})", "3"},
      {R"({"clientInfo": {"name": "cursor", "version": "0.4"}})", "cursor 0.4"},
      {R"({"clientInfo": {"name": null, "version": 0}})", ""},
  };
  for (const auto& [params, client] : cases) EXPECT_EQ(ks_core::mcp::client_of(j(params)), client) << params;
  EXPECT_THROW(ks_core::mcp::client_of(j("[1]")), std::invalid_argument);
}

}  // namespace
