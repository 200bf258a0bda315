/*
 * Pins the JSON that records turn into, down to the order of the members, and the words with which
 * bad ones are refused. Items are built from named fields and written out. Wanted, the pump's
 * shorter form of an item, must give the same record again, both as a JSON value and as ready-made
 * text. The remaining tests cover the records that end a run and the reading of publication times.
 */
#include "ks_sdk/records.hpp"

#include "ks_sdk/paths.hpp"
#include "ks_sdk/protocol.hpp"
#include "ks_sdk/transfer/pump.hpp"

#include <gtest/gtest.h>

namespace {

using ks_sdk::Json;
using ks_sdk::RecordError;

// A minimal transport for these tests: to_transport gives the JSON that goes into the record, and
// the comparison lets two items with separately built transports be equal.
struct Headers {
  Json flat;
  Json to_transport() const { return flat; }
  bool operator==(const Headers&) const = default;
};

// Runs build and returns the words of its refusal, or "(built)" if nothing was refused. Any
// exception other than RecordError passes through and fails the test.
std::string refusal(auto&& build) {
  try {
    build();
  } catch (const RecordError& error) {
    return error.what();
  }
  return "(built)";
}

TEST(Records, ItemAsTheTransferBuildsIt) {
  // Fields left unset do not appear in the record, while a position of 0 does: unset and zero are
  // different things.
  ks_sdk::Item queued({.key = "k1", .url = "https://a/x.jpg", .transport = ks_sdk::make_transport(Headers{Json{{"headers", Json::object()}}}), .position = 0});
  EXPECT_EQ(ks_sdk::write_json(queued.to_record()),
            R"({"kind":"item","key":"k1","url":"https://a/x.jpg","transport":{"headers":{}},"position":0})");
  ks_sdk::Item landed({.key = "k1", .url = "https://a/x.jpg", .path = "x.jpg",
                       .published_at = ks_sdk::TimeValue{std::string("20240115")}, .outside = true});
  EXPECT_EQ(ks_sdk::write_json(landed.to_record()),
            R"({"kind":"item","key":"k1","url":"https://a/x.jpg","path":"x.jpg",)"
            R"("published_at":"2024-01-15T00:00:00+00:00","outside":true})");
  // The transport here is a second object with the same content, so equality has to go by value
  // and not by identity.
  EXPECT_EQ(queued, ks_sdk::Item({.key = "k1", .url = "https://a/x.jpg",
                                  .transport = ks_sdk::make_transport(Headers{Json{{"headers", Json::object()}}}),
                                  .position = 0}));
}

// The pump keeps a wanted file in short and builds its announcement when it
// sends it: the same members in the same order as the item's own record,
// a name made from the address going last.
TEST(Records, AWantedFileAnnouncesItsItemMemberForMember) {
  using ks_sdk::transfer::Wanted;
  const auto headers = ks_sdk::make_transport(Headers{Json{{"headers", Json{{"Referer", "https://a/"}}}}});
  // A given relative_path keeps its usual place, ahead of transport; a derived one goes last.
  // "y%20z.jpg?s=1" yields "y z.jpg", decoded and without the query, and an address ending in a
  // slash yields "file".
  const struct {
    ks_sdk::ItemFields fields;
    const char* announced;
  } cases[] = {
      {{.key = "https://a/x.jpg", .url = "https://a/x.jpg", .relative_path = "d/x.jpg"},
       R"({"kind":"item","key":"https://a/x.jpg","url":"https://a/x.jpg","relative_path":"d/x.jpg"})"},
      {{.key = "k0", .url = "https://a/q/r.bin"},
       R"({"kind":"item","key":"k0","url":"https://a/q/r.bin","relative_path":"r.bin"})"},
      {{.key = "k1", .url = "https://a/y%20z.jpg?s=1", .transport = headers, .size_hint = 7},
       R"({"kind":"item","key":"k1","url":"https://a/y%20z.jpg?s=1","transport":{"headers":{"Referer":"https://a/"}},)"
       R"("size_hint":7,"relative_path":"y z.jpg"})"},
      {{.key = "k2", .url = "https://a/", .name_hint = "n", .outside = true},
       R"({"kind":"item","key":"k2","url":"https://a/","name_hint":"n","outside":true,"relative_path":"file"})"},
      {{.key = "k3", .url = "https://a/b.png", .relative_path = "b.png", .transport = headers, .position = 2,
        .meta = Json{{"m", 1}}},
       R"({"kind":"item","key":"k3","url":"https://a/b.png","relative_path":"b.png",)"
       R"("transport":{"headers":{"Referer":"https://a/"}},"position":2,"meta":{"m":1}})"},
  };
  for (const auto& c : cases) {
    const ks_sdk::Item item(c.fields);
    const Wanted wanted = Wanted::of(item);
    EXPECT_EQ(ks_sdk::write_json(wanted.record()), c.announced);
    EXPECT_EQ(wanted.key(), item.key());
    EXPECT_EQ(wanted.url(), item.url());
    EXPECT_EQ(wanted.relative_path(), ks_sdk::read_json(c.announced)["relative_path"].get<std::string>());
    // An announcement without a transport must read back as JSON null.
    EXPECT_EQ(wanted.transport(), ks_sdk::read_json(c.announced).value("transport", Json()));
    EXPECT_TRUE(wanted.also().empty());
    EXPECT_EQ(wanted.known(), Json::object());
  }
  // Each member an item's record may carry beyond those above reaches the announcement.
  const ks_sdk::ItemFields base{.key = "k6", .url = "https://a/c.bin"};
  // Each copy gets a single extra field, so a member that goes missing shows up by itself.
  std::vector<ks_sdk::ItemFields> alone(6, base);
  alone[0].mime_hint = "image/png";
  alone[1].parent = "g";
  alone[2].source_ref = Json{{"r", 1}};
  alone[3].source_page = "https://a/";
  alone[4].description = "d";
  alone[5].published_at = std::string("2024-01-02T03:04:05Z");
  for (const auto& fields : alone) {
    const ks_sdk::Item item(fields);
    Json expected = item.to_record();
    // The key is new to this record, so it is appended at the end, where a derived name belongs.
    expected["relative_path"] = "c.bin";
    EXPECT_EQ(ks_sdk::write_json(Wanted::of(item).record()), ks_sdk::write_json(expected));
  }
  const Wanted more = Wanted::of(ks_sdk::Item({.key = "k4", .url = "https://a/c"}), {"https://b/c"}, Json{{"n", 1}});
  const Wanted copy = more;
  // Checked on a copy, which must carry the further addresses and the known values along.
  EXPECT_EQ(copy.also(), std::vector<std::string>{"https://b/c"});
  EXPECT_EQ(copy.known(), (Json{{"n", 1}}));
  // An item that already has a path has landed and cannot be wanted any more.
  EXPECT_THROW(Wanted::of(ks_sdk::Item({.key = "k5", .url = "https://a/c", .path = "c"})), std::invalid_argument);
}

// A file that brings nothing beyond its names goes out as text written
// straight: the very text its record, landed or not, would make.
TEST(Records, AWantedFilesRecordTextIsWhatItsRecordWouldBeWrittenAs) {
  using ks_sdk::transfer::Wanted;
  // Quotes, a backslash, a tab, DEL and characters of two to four bytes are here because the
  // directly written text must escape them just as the encoder does.
  const ks_sdk::ItemFields bare[] = {
      {.key = "https://a/x.jpg", .url = "https://a/x.jpg", .relative_path = "d/x.jpg"},
      {.key = "k0", .url = "https://a/q/r.bin"},
      {.key = "k\"1\\", .url = "https://a/%22q%22", .relative_path = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.bin"},
      {.key = "k2", .url = "https://a/", .relative_path = "tab\there\x7f.bin"},
  };
  const std::string path = "d/caf\xc3\xa9 \"2\".bin";
  for (const auto& fields : bare) {
    const Wanted wanted = Wanted::of(ks_sdk::Item(fields));
    SCOPED_TRACE(std::string(wanted.key()));
    // The text is optional, and the lines below dereference it, so the test stops if it is
    // missing.
    ASSERT_TRUE(wanted.record_text());
    EXPECT_EQ(*wanted.record_text(), ks_sdk::encode_payload(wanted.record()));
    Json landed = wanted.record();
    // Added to a finished record, path comes last; the text made with a path must put it there
    // too.
    landed["path"] = path;
    EXPECT_EQ(*wanted.record_text(&path), ks_sdk::encode_payload(landed));
  }
  // Further addresses and what the hooks get back stay out of the record;
  // any further member, and the record is made as a value.
  const Wanted more = Wanted::of(ks_sdk::Item({.key = "k4", .url = "https://a/c"}), {"https://b/c"}, Json{{"n", 1}});
  ASSERT_TRUE(more.record_text());
  EXPECT_EQ(*more.record_text(), ks_sdk::encode_payload(more.record()));
  // A size hint is one member too many for the short form, so no text is offered and the caller
  // has to use record().
  EXPECT_FALSE(Wanted::of(ks_sdk::Item({.key = "k3", .url = "https://a/b", .size_hint = 7})).record_text());
}

TEST(Records, RefusalsAreRecordErrorsWithTheirCause) {
  EXPECT_EQ(refusal([] { ks_sdk::Item({.key = "k1", .url = "u", .path = "../x"}); }),
            "item 'k1': path must not traverse upwards, got '../x'");
  try {
    ks_sdk::Item({.key = "k1", .url = "u", .path = "/x"});
    FAIL();
  } catch (const RecordError& error) {
    // The RecordError keeps the path error that led to it, and rethrowing it shows that its type
    // survived.
    EXPECT_THROW(std::rethrow_exception(error.cause()), ks_sdk::paths::RelativePathError);
  }
  EXPECT_EQ(refusal([] { ks_sdk::Group("g", "n", "g"); }), "group 'g' cannot be its own parent");
  EXPECT_EQ(refusal([] { ks_sdk::Outcome("failed"); }), "a failed outcome must name what went wrong (error_key)");
  EXPECT_EQ(refusal([] { ks_sdk::Resolution("k", ks_sdk::ItemResult::failed); }),
            "resolution for 'k' is a failure and must name why (reason_key)");
  // The result may be given as text as well as an enumerator, so an unknown word has to be caught
  // at run time.
  EXPECT_EQ(refusal([] { ks_sdk::Resolution("k", "nope"); }),
            "unknown resolution result 'nope'; expected one of ['failed', 'filtered', 'cancelled']");
}

TEST(Records, RunEndingWireForms) {
  EXPECT_EQ(ks_sdk::write_json(ks_sdk::Checkpoint().to_record()), R"({"kind":"checkpoint","resumable":true})");
  // Empty params are still written once they are given, as {}.
  EXPECT_EQ(ks_sdk::write_json(ks_sdk::Outcome(ks_sdk::Result::stopped, "k", Json::object()).to_record()),
            R"({"kind":"outcome","result":"stopped","error_key":"k","params":{}})");
  EXPECT_EQ(ks_sdk::write_json(ks_sdk::Resolution("k", "filtered", "too.small").to_record()),
            R"({"kind":"resolution","key":"k","result":"filtered","reason_key":"too.small"})");
}

TEST(Records, PublicationTimesFromText) {
  // Fractions of a second are cut off, not rounded: 19:34:27.999 at +02:00 becomes 17:34:27. Week
  // dates work too, Monday of week 3 in 2024 being 15 January. The bare date names no zone, so it
  // is read with assume_utc set.
  const struct {
    const char* in;
    bool assume_utc;
    const char* out;
  } cases[] = {
      {"2013-01-17T19:34:27.999+02:00", false, "2013-01-17T17:34:27+00:00"},
      {"2024-W03-1T00:00Z", false, "2024-01-15T00:00:00+00:00"},
      {"2024-01-15", true, "2024-01-15T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ks_sdk::utc(std::string_view(c.in), c.assume_utc), c.out) << c.in;
  EXPECT_EQ(refusal([] { ks_sdk::utc(ks_sdk::TimeValue{true}); }), "published_at needs a date, not a boolean");
  // The epoch value carries its number together with its text, and the message quotes the text.
  EXPECT_EQ(refusal([] { ks_sdk::utc(ks_sdk::TimeValue{ks_sdk::EpochValue{1e300, "1e+300"}}); }),
            "published_at 1e+300 lies outside the years 1 to 9999");
}

}  // namespace
