#include "ks_sdk/manners.hpp"

#include "ks_sdk/pytext.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

namespace ks_sdk::manners {
namespace {

// Moments below this are durations; at or above it, seconds since the epoch.
constexpr double EPOCH_THRESHOLD = 1000000000.0;

std::optional<std::string> header(const Json& headers, const char* name) {
  if (!headers.is_object()) return std::nullopt;
  const auto it = headers.find(name);
  if (it == headers.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<double> finite_number(std::string_view raw) {
  std::string text = pytext::strip(raw);
  if (text.empty()) return std::nullopt;
  // strtod also reads hexadecimal and "inf"/"nan"; float() reads neither hex
  // nor anything that is not finite here.
  for (char c : text)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E'))
      return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> server_pause(const Json& headers, std::optional<double> now) {
  const double at = now.value_or(wall_now());
  if (auto retry_after = header(headers, "retry-after")) {
    if (auto seconds = transfer::parse_retry_after(*retry_after, at)) return seconds;
  }
  for (const char* name : {"ratelimit-reset", "x-ratelimit-reset"}) {
    const auto value = header(headers, name);
    if (!value) continue;
    auto number = finite_number(*value);
    if (!number) continue;
    double seconds = *number >= EPOCH_THRESHOLD ? *number - at : *number;
    return transfer::bounded_server_delay(seconds);
  }
  return std::nullopt;
}

}  // namespace ks_sdk::manners
