#pragma once
// The server's instructions, sent in the answer to initialize: the core's own
// paragraph, then each plugin's, never longer than LIMIT code points. MCP
// clients cut longer ones wherever they like, so the cut is made here, inside
// the first plugin paragraph that does not fit.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ks_core::mcp::instructions {

inline constexpr std::size_t LIMIT = 2048;

// The core's paragraph. Its sentence on supported sites names `sites_url`
// (the maker's page, from KS_SITES_URL) and is left out when that is blank.
std::string core_paragraph(std::string_view sites_url);

// The core's paragraph and the plugins' paragraphs, each trimmed of Unicode
// white space and joined by blank lines; logs one warning when a paragraph
// had to be cut or left out.
std::string compose(const std::vector<std::string>& plugin_paragraphs, std::string_view sites_url = {});

}  // namespace ks_core::mcp::instructions
