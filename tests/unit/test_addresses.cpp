/*
 * Checks the test for addresses inside a private or special range, then the lookup that turns a
 * host name into addresses. The first works on text alone and answers false for what it cannot
 * parse; the second is checked partly through the first.
 */
#include "ks_sdk/addresses.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(OwnNetwork, InsideSomebodysOwnNetwork) {
  for (std::string_view address :
       {"10.0.0.1", "100.64.0.1", "127.0.0.1", "169.254.1.1", "192.0.0.8", "0.0.0.0", "255.255.255.255",
        "224.0.0.251", "239.255.255.250", "::1", "::", "fe80::1%eth0", "fd00::1", "2001:db8::1", "2002::1",
        "3fff::1", "64:ff9b:1::1", "ff02::1", "::ffff:10.0.0.1", "::ffff:224.0.0.1", "10.0.0.1%anything",
        "172.31.255.255", "192.0.0.170", "192.0.0.171", "198.19.0.1", "240.0.0.1", "100::1", "2001::1",
        "FE80::ABCD", "fc00::", "::FFFF:127.0.0.1", "0:0:0:0:0:0:0:1", "2001:10::1"})
    EXPECT_TRUE(ks_sdk::in_own_network(address)) << address;
}

TEST(OwnNetwork, OnTheInternet) {
  for (std::string_view address :
       {"8.8.8.8", "1.1.1.1", "192.0.0.9", "192.0.0.10", "2a00::1", "2001:4:112::1", "64:ff9b::a00:1",
        "::ffff:8.8.8.8", "100.128.0.1", "172.32.0.1", "192.0.3.1", "2001:3::1", "2001:20::1", "2001:1::1",
        "2001:1::2", "2001:200::1", "2606:4700::1111", "::2", "223.255.255.255", "1::"})
    EXPECT_FALSE(ks_sdk::in_own_network(address)) << address;
}

// False here means only that the text did not parse, so a caller must not take it as proof of a
// public address: "localhost" gives false too.
TEST(OwnNetwork, TextThatIsNoAddress) {
  for (std::string_view text :
       {"", "localhost", "[::1]", "010.0.0.1", "127.1", " 127.0.0.1", "127.0.0.1 ", "%10.0.0.1", "1.2.3",
        "1.2.3.4.5", "256.0.0.1", "1:2:3:4:5:6:7:8:9", "1::2::3", ":1::", "1:::2", "12345::", "::1.2.3",
        "::01.2.3.4", "1.2.3.4::", "g::1", "::ffff:1.2.3.4:5", "1:2:3:4:5:6:7"})
    EXPECT_FALSE(ks_sdk::in_own_network(text)) << text;
}

TEST(AddressesOf, LiteralsAnswerThemselves) {
  EXPECT_EQ(ks_sdk::addresses_of("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(ks_sdk::addresses_of("::1"), std::vector<std::string>{"::1"});
  // The answer is in the shortest spelling, not the caller's.
  EXPECT_EQ(ks_sdk::addresses_of("0:0:0:0:0:0:0:1"), std::vector<std::string>{"::1"});
  EXPECT_EQ(ks_sdk::addresses_of("10.0.0.2"), std::vector<std::string>{"10.0.0.2"});
}

TEST(AddressesOf, LocalhostResolvesToLoopbackOnly) {
  const auto found = ks_sdk::addresses_of("localhost");
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
  // Finds neighbours only, which is enough to rule out duplicates because the list is sorted.
  EXPECT_EQ(std::adjacent_find(found.begin(), found.end()), found.end());
  for (const auto& address : found) EXPECT_TRUE(ks_sdk::in_own_network(address)) << address;
}

TEST(AddressesOf, NamesThatCannotBeEncodedGiveNothing) {
  // Refused before the resolver is asked, so nothing leaves the machine.
  EXPECT_TRUE(ks_sdk::addresses_of("").empty());
  EXPECT_TRUE(ks_sdk::addresses_of("a..b").empty());
  EXPECT_TRUE(ks_sdk::addresses_of(".localhost").empty());
  // A DNS label may have at most 63 bytes; this one has 64.
  EXPECT_TRUE(ks_sdk::addresses_of(std::string(64, 'a') + ".localhost").empty());
  EXPECT_TRUE(ks_sdk::addresses_of("\xC3\xA4..b").empty());
  // The explicit length keeps the zero byte and what follows it; without it the name would be just
  // "local".
  EXPECT_TRUE(ks_sdk::addresses_of(std::string("local\0host", 10)).empty());
}

}  // namespace
