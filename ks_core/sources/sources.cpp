#define PCRE2_CODE_UNIT_WIDTH 8
#include "ks_core/sources/sources.hpp"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

#include "ks_sdk/domains.hpp"

namespace ks_core::sources {

namespace {

// Python's re semantics: \w is a letter or number of any script or "_", \d a
// decimal digit of any script; matched at the start only, case ignored.
constexpr std::string_view HOST_FIRST =
    R"((?:[\w-]+\.)+(?:[^\W\d_]{2,}|xn--[\w-]+)(?::\d+)?(?:[/?#]|$))";

const pcre2_code* host_first() {
  static const std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(HOST_FIRST.data()), HOST_FIRST.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_ANCHORED | PCRE2_MATCH_INVALID_UTF, &error,
                      &offset, nullptr);
    // A throw leaves the static unset, so the next call compiles again.
    if (compiled == nullptr) throw std::logic_error("the host pattern does not compile");
    return std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>(compiled, &pcre2_code_free);
  }();
  return code.get();
}

}  // namespace

std::string with_scheme(std::string_view source) {
  const pcre2_code* code = host_first();
  const std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  if (!match) return std::string(source);
  const int found =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), 0, 0, match.get(), nullptr);
  if (found < 0) return std::string(source);
  return "https://" + std::string(source);
}

std::optional<std::string> host_of(std::string_view source) {
  auto host = ks_sdk::domains::written_host(source);
  if (!host || host->empty()) return std::nullopt;
  if (host->starts_with("www.")) host->erase(0, 4);
  if (host->empty()) return std::nullopt;
  return host;
}

}  // namespace ks_core::sources
