/*
 * Tests the hand-over between updater instances from both ends. HandshakeRequestFor turns a launch
 * mode into a request code. ReceiveInstanceHandshake reads a WM_COPYDATA payload from the
 * COPYDATASTRUCT whose address is the LPARAM and checks it against kHandshakeToken before calling
 * the receiver for that code. Recorder logs each receiver call by name, so a test can compare both
 * which calls were made and their order. Copy lets a test state a byte count apart from the buffer
 * it points at.
 */
#include "updater/app/instance_handshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Each override appends one word, so a case can compare the whole call sequence as one vector.
struct Recorder : IHandshakeReceiver {
  std::vector<std::string> calls;
  void ShowForHandshake() override { calls.push_back("show"); }
  void RestartUpdateCheck() override { calls.push_back("restart"); }
  void StartConfigureForHandshake() override { calls.push_back("configure"); }
};

// The byte count is a separate argument so tests can claim fewer or more bytes than the buffer
// holds. lpData is non-const in the structure, hence the const_cast.
COPYDATASTRUCT Copy(ULONG_PTR code, const void* data, DWORD size) {
  COPYDATASTRUCT copy = {};
  copy.dwData = code;
  copy.cbData = size;
  copy.lpData = const_cast<void*>(data);
  return copy;
}

// Modes 0 and 2 share request 200, 1 maps to 201 and 3 to 202. Modes 4, 5 and negative ones give
// 0.
TEST(InstanceHandshakeTest, RequestCodeFollowsTheLaunchMode) {
  const struct {
    int32_t mode;
    ULONG_PTR code;
  } cases[] = {{0, 200}, {1, 201}, {2, 200}, {3, 202}, {4, 0}, {5, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(HandshakeRequestFor(c.mode), c.code) << c.mode;
}

TEST(InstanceHandshakeTest, ValidTokenActsOnTheCode) {
  const struct {
    ULONG_PTR code;
    std::vector<std::string> calls;
  } cases[] = {
      {200, {"show", "restart"}}, {201, {"restart"}}, {202, {"configure"}}, {0, {}}, {203, {}}};
  for (const auto& c : cases) {
    Recorder r;
    // 31 bytes, the token without its terminator, is accepted. The call returns true even for
    // codes 0 and 203, which trigger nothing, so true means a handshake arrived, not that anything
    // ran.
    COPYDATASTRUCT copy = Copy(c.code, kHandshakeToken, 31);
    EXPECT_TRUE(ReceiveInstanceHandshake(reinterpret_cast<LPARAM>(&copy), r)) << c.code;
    EXPECT_EQ(r.calls, c.calls) << c.code;
  }
}

TEST(InstanceHandshakeTest, TokenWrongInAnyOfItsFirst32BytesIsNotAHandshake) {
  for (size_t at = 0; at < 32; ++at) {
    char payload[32];
    std::memcpy(payload, kHandshakeToken, 32);
    // The byte is always set to a value different from the one it had, so each position really
    // changes; at = 31 overwrites the terminator.
    payload[at] = payload[at] == 'x' ? 'y' : 'x';
    Recorder r;
    COPYDATASTRUCT copy = Copy(200, payload, 32);
    EXPECT_FALSE(ReceiveInstanceHandshake(reinterpret_cast<LPARAM>(&copy), r)) << at;
    EXPECT_TRUE(r.calls.empty());
  }
}

TEST(InstanceHandshakeTest, ShortMissingAndOversizedPayloads) {
  Recorder r;
  // 30 bytes is one short of the token.
  COPYDATASTRUCT shortToken = Copy(201, kHandshakeToken, 30);
  EXPECT_FALSE(ReceiveInstanceHandshake(reinterpret_cast<LPARAM>(&shortToken), r));
  // A null data pointer is rejected even with a full byte count.
  COPYDATASTRUCT noData = Copy(201, nullptr, 31);
  EXPECT_FALSE(ReceiveInstanceHandshake(reinterpret_cast<LPARAM>(&noData), r));
  // An LPARAM of 0 means there is no COPYDATASTRUCT at all.
  EXPECT_FALSE(ReceiveInstanceHandshake(0, r));
  EXPECT_TRUE(r.calls.empty());

  // Far longer than the receive buffer: cut, not copied past it. The token and its terminator
  // still lead the payload, so it is a handshake.
  std::vector<char> big(100000, 'z');
  std::memcpy(big.data(), kHandshakeToken, 32);
  COPYDATASTRUCT oversized = Copy(201, big.data(), static_cast<DWORD>(big.size()));
  EXPECT_TRUE(ReceiveInstanceHandshake(reinterpret_cast<LPARAM>(&oversized), r));
  EXPECT_EQ(r.calls, std::vector<std::string>{"restart"});
  // Same size but no token at its start: rejected, so the size alone never makes a handshake.
  std::vector<char> garbage(100000, 'z');
  COPYDATASTRUCT oversizedGarbage = Copy(201, garbage.data(), static_cast<DWORD>(garbage.size()));
  EXPECT_FALSE(ReceiveInstanceHandshake(reinterpret_cast<LPARAM>(&oversizedGarbage), r));
}

}  // namespace
