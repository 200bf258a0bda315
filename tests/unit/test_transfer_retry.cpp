#include "ks_sdk/transfer/retry.hpp"
#include "ks_sdk/transfer/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace ks_sdk::transfer;

namespace {

std::string refusal_of(const std::function<void()>& build) {
  try {
    build();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "no error";
}

TEST(Retry, Defaults) {
  const RetryPolicy policy;
  EXPECT_EQ(policy, RetryPolicy(5, 1.0, 2.0, 60.0, 0.25, std::nullopt));
  EXPECT_EQ(policy.attempts(), 5);
  EXPECT_FALSE(policy.max_retry_after());
}

TEST(Retry, RefusalTable) {
  struct Case {
    std::function<void()> build;
    const char* message;
  } cases[] = {
      {[] { RetryPolicy(0); }, "attempts must be at least 1, got 0"},
      {[] { RetryPolicy(5, -1, 0.5); }, "delays must not be negative"},
      {[] { RetryPolicy(5, 1, 2, -1); }, "delays must not be negative"},
      {[] { RetryPolicy(5, 1, 2, 0); }, "no error"},
      {[] { RetryPolicy(5, 1, 2, 60, 0.25, -1.0); },
       "the ceiling on a server's delay must not be negative, got -1.0"},
      {[] { RetryPolicy(5, 1, 0.5); }, "factor must be at least 1, got 0.5"},
      {[] { RetryPolicy(5, 1, 2, 60, 1); }, "no error"},
      {[] { RetryPolicy(5, 1, 2, 60, 1.5); }, "jitter must be a fraction of the delay, got 1.5"},
      {[] { RetryPolicy(5, 1, 2, 60, -0.1); }, "jitter must be a fraction of the delay, got -0.1"},
      {[] { RetryPolicy(5, NAN); }, "delays must not be negative"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.build), c.message);
}

TEST(Retry, DelaysStayWithinJitterBoundsForEveryAttempt) {
  const RetryPolicy policy;
  for (long long attempt = 2; attempt <= 40; ++attempt) {
    const double base = std::min(60.0, std::pow(2.0, static_cast<double>(attempt - 2)));
    for (int draw = 0; draw < 200; ++draw) {
      const double delay = policy.delay_before(attempt);
      EXPECT_GE(delay, base * 0.75) << attempt;
      EXPECT_LE(delay, base * 1.25) << attempt;
    }
  }
  const double huge = policy.delay_before(1LL << 40);
  EXPECT_GE(huge, 45.0);
  EXPECT_LE(huge, 75.0);
}

TEST(Retry, DelayTable) {
  const RetryPolicy policy;
  const auto low = [](double l, double) { return l; };
  const auto high = [](double, double h) { return h; };
  std::pair<double, double> seen;
  const auto spy = [&](double l, double h) { return seen = {l, h}, -3.0; };
  EXPECT_EQ(policy.delay_before(2, std::nullopt, low), 0.75);
  EXPECT_EQ(policy.delay_before(2, std::nullopt, high), 1.25);
  EXPECT_EQ(policy.delay_before(2, std::nullopt, spy), 0.0);
  EXPECT_EQ(seen, std::make_pair(0.75, 1.25));
  EXPECT_EQ(policy.delay_before(2, 3600.0), 3600.0);
  EXPECT_EQ(RetryPolicy(5, 1, 2, 60, 0.25, 5.0).delay_before(2, 3600.0), 3600.0);
  EXPECT_EQ(policy.delay_before(3, -5.0), 0.0);
  EXPECT_EQ(policy.delay_before(3, 0.0), 0.0);
  // A server cannot name more than the ceiling, nor something that is not a number.
  EXPECT_EQ(policy.delay_before(2, INFINITY), MAX_SERVER_DELAY);
  EXPECT_EQ(policy.delay_before(2, 1e12), MAX_SERVER_DELAY);
  EXPECT_THROW(policy.delay_before(2, NAN), std::invalid_argument);
  EXPECT_EQ(refusal_of([&] { policy.delay_before(1, 5.0); }),
            "the first attempt is not delayed, got attempt=1");
  bool called = false;
  EXPECT_EQ(RetryPolicy(5, 1, 2, 60, 0).delay_before(4, std::nullopt,
                                                     [&](double, double) { return called = true, 0.0; }),
            4.0);
  EXPECT_FALSE(called);
  EXPECT_EQ(RetryPolicy(5, 0).delay_before(9, std::nullopt, spy), 0.0);
  EXPECT_EQ(seen, std::make_pair(0.0, 0.0));
  EXPECT_EQ(RetryPolicy(5, 3, 1, 2, 0).delay_before(7), 2.0);
  EXPECT_EQ(RetryPolicy(5, 1, 2, 0, 0).delay_before(7), 0.0);
}

TEST(Retry, ExhaustedAndWorthWaiting) {
  EXPECT_FALSE(RetryPolicy().exhausted(4));
  EXPECT_TRUE(RetryPolicy().exhausted(5));
  EXPECT_TRUE(RetryPolicy(1).exhausted(1));
  const RetryPolicy capped(5, 1, 2, 60, 0.25, 5.0);
  EXPECT_TRUE(capped.worth_waiting(std::nullopt));
  EXPECT_TRUE(capped.worth_waiting(5.0));
  EXPECT_FALSE(capped.worth_waiting(5.01));
  EXPECT_TRUE(RetryPolicy().worth_waiting(86400.0));
  EXPECT_TRUE(RetryPolicy(5, 1, 2, 60, 0.25, 0.0).worth_waiting(0.0));
  EXPECT_FALSE(RetryPolicy(5, 1, 2, 60, 0.25, 0.0).worth_waiting(0.1));
}

TEST(Retry, TransientStatusTable) {
  for (int status : {408, 429, 500, 501, 503, 505, 599}) EXPECT_TRUE(is_transient_status(status));
  for (int status : {200, 304, 400, 403, 404, 410, 600}) EXPECT_FALSE(is_transient_status(status));
}

TEST(Retry, RetryAfterInBothForms) {
  const double now = 1445412480.0;  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Case {
    std::optional<std::string_view> value;
    std::optional<double> seconds;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"120", 120.0},
      {" 2.5 ", 2.5},
      {"-3", 0.0},
      {"1_0", 10.0},
      {"soon", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},
      {"1e12", MAX_SERVER_DELAY},
      {"Wed, 21 Oct 2015 07:29:00 GMT", 60.0},
      {"21 Oct 2015 07:30:00 GMT", 120.0},
      {"Wed, 21 Oct 2015 07:30:00", 120.0},
      {"Wed, 21 Oct 2015 09:30:00 +0200", 120.0},
      {"Wednesday, 21-Oct-15 07:28:30 GMT", 30.0},
      {"Wed Oct 21 07:28:45 2015", 45.0},
      {"Tue, 20 Oct 2015 07:28:00 GMT", 0.0},
      {"Wed, 32 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_retry_after(c.value, now), c.seconds) << (c.value ? *c.value : "none");
}

TEST(DownloadSettings, DefaultsAndRefusals) {
  const DownloadSettings settings;
  EXPECT_EQ(settings.connect_timeout(), 15.0);
  EXPECT_EQ(settings.read_timeout(), 60.0);
  EXPECT_EQ(settings.chunk_size(), 65536);
  EXPECT_EQ(settings.max_redirects(), 5);
  EXPECT_EQ(settings.retry(), RetryPolicy());
  EXPECT_EQ(settings, DownloadSettings());
  EXPECT_EQ(refusal_of([] { DownloadSettings(15, 60, 1, 0); }), "no error");
  EXPECT_EQ(refusal_of([] { DownloadSettings(15, 60, 0); }), "chunk size must be positive, got 0");
  EXPECT_EQ(refusal_of([] { DownloadSettings(15, 60, 1, -1); }),
            "redirect budget must not be negative, got -1");
  EXPECT_EQ(refusal_of([] { DownloadSettings(15, 60, 0, -1); }), "chunk size must be positive, got 0");
  // The record takes a zero time-out; a client never applies one.
  const DownloadSettings zero(0.0, -5.0);
  EXPECT_EQ(zero.connect_timeout(), 0.0);
  EXPECT_EQ(zero.applied_connect_timeout(), MIN_APPLIED_TIMEOUT);
  EXPECT_EQ(zero.applied_read_timeout(), MIN_APPLIED_TIMEOUT);
  EXPECT_EQ(DownloadSettings(NAN).applied_connect_timeout(), MIN_APPLIED_TIMEOUT);
  EXPECT_EQ(settings.applied_read_timeout(), 60.0);
}

TEST(DownloadSettings, TimeoutsSection) {
  const auto& sections = http_settings();
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].id, "timeouts");
  ASSERT_EQ(sections[0].fields.size(), 2u);
  EXPECT_EQ(sections[0].fields[0].id, "connect_timeout");
  EXPECT_EQ(sections[0].fields[1].id, "read_timeout");
  for (const auto& field : sections[0].fields) {
    EXPECT_EQ(field.type, "number");
    EXPECT_EQ(field.min, 1.0);
    EXPECT_EQ(field.level, "advanced");
    EXPECT_EQ(field.apply, "live");
  }
  EXPECT_EQ(sections[0].fields[0].default_value, DEFAULT_CONNECT_TIMEOUT);
  EXPECT_EQ(sections[0].fields[1].label, "settings.read_timeout.label");
}

}  // namespace
