#pragma once
// The core's questions to plugins about one address, asked of short-lived
// workers: who claims an address and what each claimant makes of it, and
// what a plugin's form should ask about it. The wizard and the agent ask
// through the same operations, so they cannot come to disagree.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ks_core/api/services/services.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_sdk/ask_about.hpp"
#include "ks_sdk/i18n.hpp"
#include "ks_sdk/json.hpp"


namespace ks_core::api {


// The setup of a one-shot question, as for search offers.
using Question = SearchQuestion;
// What the record's own parts give a question to `plugin`: its settings
// service, its data and catalogue folders, the record's program.
Question question_for(CoreServices& core, const plugins::InstalledPlugin& plugin);

// One verdict per address, in order: a remembered one as a copy with "url"
// set and "cached": true last; the rest asked together of one worker, each
// filed and remembered under its own "url"; an address no verdict came back
// for is {"url", "verdict": "unreachable"}. A failure of the worker is
// raised.
boost::asio::awaitable<std::vector<Json>> probe(CoreServices& core, const plugins::InstalledPlugin& plugin,
                                                std::vector<std::string> urls, Question question);
boost::asio::awaitable<std::vector<Json>> probe(CoreServices& core, const plugins::InstalledPlugin& plugin,
                                                std::vector<std::string> urls);

using Candidate = plugins::Candidate;

// Every plugin whose masks claim `source`, in registry order, each with its
// verdict, gathered at the same time: "unavailable" without a worker for a
// plugin that cannot run now, "unreachable" with "probe.failed" for a probe
// that failed. Never fails because of a plugin.
boost::asio::awaitable<std::vector<Candidate>> ask_candidates(CoreServices& core, std::string source);

// A plugin's per-address questions and the words they come with.
struct Asked {
  ks_sdk::AskAbout answer;
  ks_sdk::i18n::Tables words;
};

// Asks a fresh worker, never a remembered answer. A plugin without
// per-address settings is not started; a worker that fails in any way gives
// the answer of only the address, with a warning. Sections and words that
// cannot be read are left out.
boost::asio::awaitable<Asked> ask_about(CoreServices& core, const plugins::InstalledPlugin& plugin, std::string url,
                                        std::optional<Json> answers, bool wizard, Question question);
boost::asio::awaitable<Asked> ask_about(CoreServices& core, const plugins::InstalledPlugin& plugin, std::string url,
                                        std::optional<Json> answers, bool wizard);

}  // namespace ks_core::api
