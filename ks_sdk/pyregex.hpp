#pragma once
// Regular expressions as Python's `re` reads a str pattern, run by PCRE2.
//
// Plugin authors write their patterns for `re`; where PCRE2 reads the same
// text otherwise (the inline flags a, u and L, \N{...}, {,n}, \Z, \v, octal
// and group-number escapes, "[[:alpha:]]", named groups, unknown letter
// escapes, lookbehinds of several widths, ...) the pattern is read by re's
// grammar here and written out in the PCRE2 syntax that matches the same
// texts. Patterns re refuses are refused with re's own words.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

struct pcre2_callout_block_8;

namespace ks_sdk::pyregex {

// A pattern `re` cannot compile; what() is re's message ("bad escape \z at
// position 0").
class PatternError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The PCRE2 pattern, to be compiled with PCRE2_UTF, PCRE2_UCP,
// PCRE2_ALT_CIRCUMFLEX and the newline convention LF, that matches what the
// `re` pattern `pattern` (UTF-8) matches. It sets no option of its own beyond
// i, m and s. Throws PatternError.
std::string to_pcre2(std::string_view pattern);

// Whether a translated pattern calls out. One does where PCRE2 alone cannot
// match as re does (a backreference under IGNORECASE); it is compiled
// without auto-possessification and matched with `callout` set on the match
// context, its data a CalloutState of that one match.
bool calls_out(std::string_view translated);

struct CalloutState {
  // Where the backreference being matched ends in the subject.
  std::size_t end = 0;
  bool found = false;
};
int callout(pcre2_callout_block_8* block, void* state);

}  // namespace ks_sdk::pyregex
