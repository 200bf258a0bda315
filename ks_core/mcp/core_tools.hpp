#pragma once
// The two agent tools only the core can answer: identify (which installed
// plugins take an address, and what that means for writing a recipe) and
// get_environment (what this installation is and can do). Everything they
// read of the world comes in as a callable, so each can be replaced.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/mcp/registry.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/tools.hpp"

namespace ks_core::mcp {

// A recipe-taking plugin's claim must weigh more than this for a recipe of
// the site to count as existing.
inline constexpr double GENERIC_WEIGHT = 0.5;
inline constexpr std::string_view NOT_ASKED = "not_asked";

// Every plugin whose masks claim the completed address, with its verdict, in
// a stable order.
using Ask = std::function<boost::asio::awaitable<std::vector<plugins::Candidate>>(std::string url)>;
// The installed plugins whose masks claim the address; starts no process.
using Matching = std::function<std::vector<std::shared_ptr<const plugins::InstalledPlugin>>(const std::string& url)>;
// The addresses a host name resolves to, none when it does not; may block.
using Resolve = std::function<std::vector<std::string>(const std::string& host)>;
// A message key's sentence, the plugin's own words first.
using Words = std::function<std::string(const ks_sdk::Manifest* manifest, std::string_view key,
                                        const ks_sdk::Json& params, std::string_view locale)>;

struct CoreToolsParts {
  Ask ask;
  Matching matching;
  Words words;
  std::function<bool()> window;
  std::function<bool()> browser;
  std::function<std::string()> language;
  // Where name resolution runs, off the loop; none: the core's one pool.
  std::optional<boost::asio::thread_pool::executor_type> pool;
  Resolve resolve;  // none: ks_sdk::addresses_of
};

const ks_sdk::tools::ToolDeclaration& IDENTIFY();
const ks_sdk::tools::ToolDeclaration& GET_ENVIRONMENT();

// identify, then get_environment, each with fresh handlers. Calls none of
// the parts.
std::vector<CoreTool> core_tools(CoreToolsParts parts);

}  // namespace ks_core::mcp
