#include "ks_sdk/transport.hpp"
#include "ks_sdk/work.hpp"

#include <gtest/gtest.h>

using ks_sdk::Json;
using namespace ks_sdk;

namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(TransferFailure, DeveloperTextTable) {
  struct Case {
    const char* key;
    const char* params;
    const char* text;
  } cases[] = {
      {"download.failed", "{}", "download.failed"},
      {"download.collision_unresolved", R"({"path":"photos/cat.jpg","key":"7"})",
       "download.collision_unresolved(path='photos/cat.jpg', key='7')"},
      {"download.body_truncated", R"({"key":"7","expected":2048,"written":1024})",
       "download.body_truncated(key='7', expected=2048, written=1024)"},
      {"download.x", R"({"a":2.5,"b":null,"c":true,"d":"it's","e":0.1,"f":2.0})",
       "download.x(a=2.5, b=None, c=True, d=\"it's\", e=0.1, f=2.0)"},
      // Logged text carries no query, fragment, user information or secrets.
      {"download.timeout", R"({"url":"https://u:p@img.test/a.jpg?sig=abc#x","detail":"t"})",
       "download.timeout(url='https://img.test/a.jpg', detail='t')"},
      {"download.refused", R"({"cookie":"sid=1","detail":"see http://h.test/p?token=9 now"})",
       "download.refused(cookie='***', detail='see http://h.test/p now')"},
  };
  for (const auto& c : cases) {
    const TransferError failure(c.key, J(c.params));
    EXPECT_EQ(std::string(failure.what()), c.text);
    EXPECT_EQ(failure.params(), J(c.params)) << "params stay whole";
  }
}

TEST(ScrubAddresses, Table) {
  struct Case {
    const char* text;
    const char* scrubbed;
  } cases[] = {
      // The user part ends at the authority's last "@", whatever it holds.
      {"GET http://alice:se,cret@127.0.0.1:8080/simple failed", "GET http://127.0.0.1:8080/simple failed"},
      {"'http://a:b(c)d@h.test/x'", "'http://h.test/x'"},
      {"http://a:it's@h.test", "http://h.test"},
      {"http://a:!$&'()*+,;=:@h.test/x", "http://h.test/x"},
      {"http://a%40b:p%2F%3Aq@h.test/x", "http://h.test/x"},
      {"http://a:p@q@h.test/x?sig=1", "http://h.test/x"},
      // The sentence around an address keeps its punctuation.
      {"http://h.test/p?sig=abc: the server answered 404", "http://h.test/p: the server answered 404"},
      {"see http://h.test/p#frag.", "see http://h.test/p."},
      {"http://h.test/p?a=b; then http://u@g.test/q?x", "http://h.test/p; then http://g.test/q"},
      // A "@" past the authority is the path's or the sentence's.
      {"http://h.test/@user?x=1 for bob@example.com", "http://h.test/@user for bob@example.com"},
      // Before the path, a "@" may end a password that holds blanks, quotes
      // or any other character: the text up to it goes.
      {"http://a:p q@h.test/x failed", "http://h.test/x failed"},
      {"http://a:p\tq|r^s{t}u\\v`w\"x<y>z@h.test/x", "http://h.test/x"},
      {"http://h.test by bob@example.com", "http://example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_addresses(c.text), c.scrubbed) << c.text;
}

TEST(TransferFailure, InShortTable) {
  EXPECT_EQ(in_short(TransferError("download.failed")), "download.failed");
  EXPECT_EQ(in_short(TransferError("download.x", J(R"({"detail":""})"))), "download.x");
  EXPECT_EQ(in_short(TransferError("download.x", J(R"({"detail":5})"))), "download.x");
  EXPECT_EQ(in_short(TransientError("download.timeout",
                                    J(R"({"url":"http://a","detail":"timed out","status":504})"))),
            "timed out");
  EXPECT_EQ(in_short(std::runtime_error("boom")), "boom");
  EXPECT_EQ(in_short(std::runtime_error("")), "runtime_error");
}

TEST(TransferFailure, HeadersNormalisedLastWins) {
  const TransientError failure("download.rate_limited", Json::object(), 5.0,
                               J(R"({"Retry-After":5,"retry-after":"6","Content-Length":10})"));
  EXPECT_EQ(failure.headers(), J(R"({"retry-after":"6","content-length":"10"})"));
  EXPECT_EQ(failure.retry_after(), 5.0);
}

TEST(TransferFailure, WireRoundTripTable) {
  const TransientError transient("download.timeout", J(R"({"url":"u","status":503})"), 2.5,
                                 J(R"({"a":"b"})"));
  const PermanentError permanent("download.missing", J(R"({"status":404})"));
  const TransferError plain("download.gave_up", J(R"({"attempts":5})"));
  EXPECT_EQ(failure_to_wire(transient),
            J(R"({"key":"download.timeout","params":{"url":"u","status":503},"transient":true,"retry_after":2.5})"));
  EXPECT_EQ(failure_to_wire(permanent)["retry_after"], Json(nullptr));
  EXPECT_EQ(failure_to_wire(TransientError("k"))["retry_after"], Json(nullptr));
  for (const TransferError* failure : {static_cast<const TransferError*>(&transient),
                                       static_cast<const TransferError*>(&permanent), &plain}) {
    const auto back = failure_from_wire(failure_to_wire(*failure));
    EXPECT_EQ(back->key(), failure->key());
    EXPECT_EQ(back->params(), failure->params());
    const bool was_transient = dynamic_cast<const TransientError*>(failure) != nullptr;
    EXPECT_EQ(dynamic_cast<TransientError*>(back.get()) != nullptr, was_transient);
    EXPECT_EQ(dynamic_cast<PermanentError*>(back.get()) != nullptr, !was_transient);
    EXPECT_EQ(failure_to_wire(*back), failure_to_wire(*failure));
  }
}

TEST(TransferFailure, WireReaderTolerance) {
  struct Case {
    const char* payload;
    const char* key;
    bool transient;
    std::optional<double> retry_after;
  } cases[] = {
      {"{}", "download.failed", false, std::nullopt},
      {R"({"key":""})", "download.failed", false, std::nullopt},
      {R"({"key":null})", "download.failed", false, std::nullopt},
      {R"({"key":false})", "download.failed", false, std::nullopt},
      {R"({"key":7})", "7", false, std::nullopt},
      {R"({"transient":true})", "download.failed", true, std::nullopt},
      {R"({"transient":true,"retry_after":"2.5"})", "download.failed", true, 2.5},
      {R"({"transient":true,"retry_after":true})", "download.failed", true, 1.0},
      {R"({"transient":"false"})", "download.failed", true, std::nullopt},
      {R"({"transient":false,"retry_after":30})", "download.failed", false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto failure = failure_from_wire(J(c.payload));
    EXPECT_EQ(failure->key(), c.key) << c.payload;
    const auto* transient = dynamic_cast<TransientError*>(failure.get());
    EXPECT_EQ(transient != nullptr, c.transient) << c.payload;
    if (transient) {
      EXPECT_EQ(transient->retry_after(), c.retry_after) << c.payload;
    }
  }
  EXPECT_EQ(failure_from_wire(J(R"({"params":[["a",1]]})"))->params(), J(R"({"a":1})"));
  EXPECT_THROW(failure_from_wire(J(R"({"params":"x"})")), std::invalid_argument);
  EXPECT_THROW(failure_from_wire(J(R"({"transient":1,"retry_after":"soon"})")),
               std::invalid_argument);
}

TEST(TransferFailure, RaiseKeepsType) {
  const auto failure = failure_from_wire(J(R"({"transient":1,"key":"k"})"));
  EXPECT_THROW(failure->raise(), TransientError);
}

TEST(WorkOrder, WireFormAndRoundTrip) {
  WorkOrder order{"k", "https://a.test/x.jpg", "/tmp/dest", "x.jpg"};
  EXPECT_EQ(order.to_wire(),
            J(R"({"key":"k","url":"https://a.test/x.jpg","destination_root":"/tmp/dest","relative_path":"x.jpg","transport":{},"known":{},"part_path":null,"resume":null})"));
  EXPECT_EQ(WorkOrder::from_wire(order.to_wire()), order);
  order.transport = J(R"({"headers":{"referer":"r"}})");
  order.known = J(R"({"n":1})");
  order.part_path = "x.jpg.part";
  order.resume = J(R"({"validator":"\"e\"","impossible":false})");
  EXPECT_EQ(WorkOrder::from_wire(order.to_wire()), order);
}

TEST(WorkOrder, ReaderTable) {
  const Json base = J(R"({"key":"k","url":"u","destination_root":"/d","relative_path":"r"})");
  for (const char* missing : {"key", "url", "destination_root", "relative_path"}) {
    Json payload = base;
    payload.erase(missing);
    try {
      WorkOrder::from_wire(payload);
      ADD_FAILURE() << missing;
    } catch (const WireKeyError& error) {
      EXPECT_EQ(error.key(), missing);
    }
  }
  const WorkOrder bare = WorkOrder::from_wire(base);
  EXPECT_EQ(bare.transport, Json::object());
  EXPECT_FALSE(bare.part_path);
  EXPECT_FALSE(bare.resume);
  for (const char* falsy : {"null", "false", "0", "\"\"", "{}"}) {
    Json payload = base;
    payload["transport"] = J(falsy);
    EXPECT_EQ(WorkOrder::from_wire(payload).transport, Json::object()) << falsy;
  }
  Json bad = base;
  bad["transport"] = "text";
  EXPECT_THROW(WorkOrder::from_wire(bad), std::invalid_argument);
  for (const char* odd : {"[1]", "\"x\"", "3"}) {
    Json payload = base;
    payload["resume"] = J(odd);
    EXPECT_FALSE(WorkOrder::from_wire(payload).resume) << odd;
  }
  Json numbered = base;
  numbered["part_path"] = 12;
  EXPECT_EQ(WorkOrder::from_wire(numbered).part_path, "12");
}

TEST(AttemptOutcome, WireTable) {
  const AttemptOutcome outcomes[] = {
      Completed{"k", "/d/x.jpg", 12, true, J(R"({"validator":null,"impossible":false})"), false},
      Completed{"k", "/d/y.jpg", 0, false, std::nullopt, true},
      Filtered{"k", std::string("filter.too_small")},
      Filtered{"k", std::nullopt},
      Redirected{"k", "https://b.test/x", true},
  };
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome_from_wire(outcome_to_wire(outcome)), outcome);
  EXPECT_EQ(outcome_to_wire(Filtered{"k", std::nullopt}),
            J(R"({"outcome":"filtered","key":"k","reason":null})"));
  EXPECT_EQ(outcome_to_wire(outcomes[4]),
            J(R"({"outcome":"redirected","key":"k","url":"https://b.test/x","drop_cookies":true})"));
}

TEST(AttemptOutcome, ReaderTable) {
  const auto tag_error = [](const char* payload) {
    try {
      outcome_from_wire(J(payload));
    } catch (const std::invalid_argument& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(tag_error("{}"), "unknown outcome tag: None");
  EXPECT_EQ(tag_error(R"({"outcome":"Completed"})"), "unknown outcome tag: 'Completed'");
  EXPECT_EQ(tag_error(R"({"outcome":3})"), "unknown outcome tag: 3");
  const auto size_of = [](const char* size) {
    return std::get<Completed>(
               outcome_from_wire(J((std::string(R"({"outcome":"completed","key":"k","path":"p","size":)") + size + "}").c_str())))
        .size;
  };
  EXPECT_EQ(size_of("\"12\""), 12);
  EXPECT_EQ(size_of("12.9"), 12);
  EXPECT_EQ(size_of("true"), 1);
  EXPECT_THROW(size_of("\"twelve\""), std::invalid_argument);
  const auto done = std::get<Completed>(outcome_from_wire(J(R"({"outcome":"completed","key":"k","path":"p","size":1})")));
  EXPECT_FALSE(done.resumed);
  EXPECT_FALSE(done.recognised);
  EXPECT_FALSE(done.resume);
  EXPECT_THROW(outcome_from_wire(J(R"({"outcome":"completed","key":"k","size":1})")), WireKeyError);
  EXPECT_TRUE(std::get<Redirected>(outcome_from_wire(J(R"({"outcome":"redirected","key":"k","url":"u","drop_cookies":"false"})"))).drop_cookies);
}

// ---------------------------------------------------------------------------

HttpTransport with_headers(std::vector<std::pair<Json, Json>> headers,
                           std::optional<Json> referer = std::nullopt,
                           std::optional<Json> cookies = std::nullopt) {
  HttpTransport::HeaderList list;
  for (auto& [name, value] : headers) list.emplace_back(PluginValue(name), PluginValue(value));
  const auto plugin = [](const std::optional<Json>& v) {
    return v ? std::optional<PluginValue>(PluginValue(*v)) : std::nullopt;
  };
  return HttpTransport(plugin(referer), plugin(cookies), std::move(list));
}

std::string refusal(const HttpTransport& transport) {
  try {
    transport.to_transport();
  } catch (const RecordError& error) {
    return error.what();
  }
  return "no error";
}

TEST(HttpTransport, FlattenTable) {
  EXPECT_EQ(HttpTransport().to_transport(), J(R"({"headers":{}})"));
  EXPECT_EQ(with_headers({}, Json(""), Json("")).to_transport(),
            J(R"({"headers":{"referer":"","cookie":""}})"));
  EXPECT_EQ(with_headers({{"Referer", "a"}, {"X", "1"}}, Json("b")).to_transport(),
            J(R"({"headers":{"referer":"b","x":"1"}})"));
  EXPECT_EQ(with_headers({{"Cookie", "a"}}, std::nullopt, Json("c")).to_transport(),
            J(R"({"headers":{"cookie":"c"}})"));
  EXPECT_EQ(with_headers({{"Accept", "1"}, {"X", "2"}, {"accept", "3"}}).to_transport(),
            J(R"({"headers":{"accept":"3","x":"2"}})"));
  EXPECT_EQ(with_headers({{"  X-Thing ", " v "}}).to_transport(),
            J(R"({"headers":{"x-thing":" v "}})"));
}

TEST(HttpTransport, RefusalTable) {
  const std::string reserved =
      " is set by the handler and cannot be supplied by a plugin (reserved: accept-encoding, "
      "connection, content-length, host, if-range, keep-alive, range, te, transfer-encoding, "
      "upgrade)";
  for (const char* name : RESERVED_HEADERS) {
    EXPECT_EQ(refusal(with_headers({{name, "v"}})),
              "header " + developer_notation(Json(name)) + reserved);
  }
  EXPECT_EQ(refusal(with_headers({{" RANGE ", "v"}})), "header ' RANGE '" + reserved);
  EXPECT_EQ(refusal(with_headers({{"Range", 5}})), "header 'Range': value must be a string, got int");
  EXPECT_EQ(refusal(with_headers({{"X", 1.5}})), "header 'X': value must be a string, got float");
  EXPECT_EQ(refusal(with_headers({{"", "v"}})), "header name must be a non-empty string, got ''");
  EXPECT_EQ(refusal(with_headers({{"  ", "v"}})), "header name must be a non-empty string, got '  '");
  EXPECT_EQ(refusal(with_headers({{3, "v"}})), "header name must be a non-empty string, got 3");
  EXPECT_EQ(refusal(with_headers({}, std::nullopt, Json(3))),
            "header 'cookies': value must be a string, got int");
  // A line break would split the request on the wire.
  EXPECT_EQ(refusal(with_headers({{"X", "a\r\nHost: evil"}})),
            "header 'X': value must not hold a carriage return, line feed or NUL");
  EXPECT_EQ(refusal(with_headers({{"X\nY", "a"}})),
            "header 'X\\nY' must not hold a carriage return, line feed or NUL");
  EXPECT_EQ(refusal(with_headers({}, std::nullopt, Json(std::string("a\0b", 3)))),
            "header 'cookies': value must not hold a carriage return, line feed or NUL");
}

TEST(HttpTransport, HeadersOfTable) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  for (const char* odd : {"null", "[1]", R"({"x":1})", R"({"headers":[1]})", R"({"headers":"t"})"})
    EXPECT_EQ(headers_of(J(odd)), Pairs{}) << odd;
  EXPECT_EQ(headers_of(J(R"({"headers":{"A":"t","B":2,"C":1.5,"D":null,"E":[1],"F":true,"G":2.0}})")),
            (Pairs{{"A", "t"}, {"B", "2"}, {"C", "1.5"}, {"F", "True"}, {"G", "2.0"}}));
  EXPECT_EQ(headers_of(J(R"({"headers":{"A":"x\r\ny","B":"ok"}})")), (Pairs{{"B", "ok"}}));
  const Json flat = with_headers({{"X", "1"}}, Json("r")).to_transport();
  EXPECT_EQ(headers_of(flat), (Pairs{{"x", "1"}, {"referer", "r"}}));
}

}  // namespace
