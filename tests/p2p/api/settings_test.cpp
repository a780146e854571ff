/*
 * Checks how the library settings take their input: IsValidLocalIp decides which local address
 * strings count as dotted IPv4, and ApplyServerInfo and ApplyServerIp update one LibrarySettings
 * record. Each test starts from a fresh LibrarySettings and shows that a null or refused argument
 * leaves the stored value as it was.
 */
#include "p2p/api/settings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace p2p::api {
namespace {

TEST(LocalIpTest, AcceptsOnlyDottedIpv4) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"192.168.1.20", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"010.1.1.1", true},
      {"192.168.1.256", false},
      {"192.168.1", false},
      {"1.2.3.4.5", false},
      {"1.2.3.", false},
      {".1.2.3", false},
      {"1..2.3", false},
      {"1.2.3.a", false},
      {"1.2.3.4 ", false},
      {"1.2.3", false},
      {"1234.1.1.1", false},
      {"255.255.255.2555", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidLocalIp(c.text), c.valid) << c.text;
}

// Copies at most sizeof ip - 1 characters into a zeroed record, so the ip text always keeps its
// terminator.
P2PS_SERVERINFO Server(const char* ip, uint16_t port) {
  P2PS_SERVERINFO s{};
  std::strncpy(s.ip, ip, sizeof s.ip - 1);
  s.port = port;
  return s;
}

TEST(SettingsTest, InvalidLocalAddressKeepsThePreviousOne) {
  LibrarySettings settings;
  ApplyServerInfo(settings, nullptr, nullptr, nullptr, "192.168.1.20");
  EXPECT_STREQ(settings.localIp, "192.168.1.20");
  for (const char* bad : {"192.168.1.256", "10.0.1", "", "hostname"}) {
    ApplyServerInfo(settings, nullptr, nullptr, nullptr, bad);
    EXPECT_STREQ(settings.localIp, "192.168.1.20") << bad;
  }
  // A null local address is treated like a refused one: the stored address stays.
  ApplyServerInfo(settings, nullptr, nullptr, nullptr, nullptr);
  EXPECT_STREQ(settings.localIp, "192.168.1.20");
}

TEST(SettingsTest, NullRecordsLeaveTheirRoleAlone) {
  LibrarySettings settings;
  P2PS_SERVERINFO stun = Server("203.0.113.10", 3478);
  P2PS_SERVERINFO credential = Server("203.0.113.20", 443);
  ApplyServerInfo(settings, &stun, &credential, nullptr, nullptr);
  P2PS_SERVERINFO relay = Server("203.0.113.30", 3479);
  ApplyServerInfo(settings, nullptr, nullptr, &relay, nullptr);
  EXPECT_STREQ(settings.stun.ip, "203.0.113.10");
  EXPECT_EQ(settings.stun.port, 3478);
  EXPECT_STREQ(settings.credential.ip, "203.0.113.20");
  EXPECT_EQ(settings.credential.port, 443);
  EXPECT_STREQ(settings.relay.ip, "203.0.113.30");
  EXPECT_EQ(settings.relay.port, 3479);
}

// The credential role was never set, so a null for it leaves its ip empty; the relay name is
// longer than the field, so it is stored cut to 19 characters.
TEST(SettingsTest, ServerIpReplacesAddressesAndKeepsPorts) {
  LibrarySettings settings;
  P2PS_SERVERINFO stun = Server("203.0.113.10", 3478);
  ApplyServerInfo(settings, &stun, nullptr, nullptr, nullptr);
  ApplyServerIp(settings, "198.51.100.1", nullptr, "a-very-long-relay-host-name");
  EXPECT_STREQ(settings.stun.ip, "198.51.100.1");
  EXPECT_EQ(settings.stun.port, 3478);
  EXPECT_STREQ(settings.credential.ip, "");
  EXPECT_EQ(std::strlen(settings.relay.ip), 19u);
}

TEST(SettingsTest, UnterminatedServerTextIsCutAtNineteen) {
  LibrarySettings settings;
  P2PS_SERVERINFO stun;
  // The ip field is filled with no terminator at all, yet the stored copy still ends after 19
  // characters.
  std::memset(stun.ip, '7', sizeof stun.ip);
  stun.port = 1;
  ApplyServerInfo(settings, &stun, nullptr, nullptr, nullptr);
  EXPECT_EQ(std::strlen(settings.stun.ip), 19u);
}

}  // namespace
}  // namespace p2p::api
