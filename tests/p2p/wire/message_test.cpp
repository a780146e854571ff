/*
 * Tests the wire message builders and parser. Each builder fills a caller buffer of
 * kMaxMessageSize bytes with a 20-byte header and then the attributes. The header holds type,
 * length, four cookie bytes and a 12-byte zero-padded transaction id text. The last attribute is a
 * 20-byte SHA-1 value over the preceding bytes followed by kSharedKey. ParseMessage reads such
 * bytes back into a Message: it rejects short input and a cookie that does not match the family,
 * and drops truncated or oversized attributes. Classify picks a kind from the first two bytes, and
 * the counter tests check transaction ids, also across separate processes.
 */
#include "p2p/wire/message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p2p/wire/builders.h"

#ifndef _WIN32
#include "tests/p2p/support/child_process.h"
#endif

namespace p2p::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// kUser is 40 characters, exactly filling the 0x28-byte USERNAME value, so no padding follows it.
const char kUser[] = "0123456789abcdef0123456789abcdef01234567";
const char kPass[] = "fedcba9876543210fedcba9876543210fedcba98";

// Wraps builders that take an id, kUser and an output buffer, keeping only the n bytes the builder
// reports as written.
Bytes Build(size_t (*builder)(const char*, const char*, uint8_t*), const char* id) {
  uint8_t out[kMaxMessageSize];
  size_t n = builder(id, kUser, out);
  return Bytes(out, out + n);
}

void Append(Bytes& b, std::initializer_list<int> values) {
  for (int v : values) b.push_back(static_cast<uint8_t>(v));
}

void AppendText(Bytes& b, const char* text, size_t size) {
  size_t n = std::strlen(text);
  // Copies the text, then zero-fills up to size. Text longer than size is cut, as a transaction id
  // over 12 bytes is.
  for (size_t i = 0; i < size; ++i) b.push_back(i < n ? static_cast<uint8_t>(text[i]) : 0);
}

// The integrity value as this library computes it: SHA-1 over everything before the
// MESSAGE-INTEGRITY attribute, followed by the shared key text.
Bytes IntegrityInput(const Bytes& message) {
  // The 24 bytes are the integrity attribute's 4-byte type and length header plus its 20-byte
  // digest.
  Bytes input(message.begin(), message.end() - 24);
  input.insert(input.end(), kSharedKey, kSharedKey + kSharedKeyLength);
  return input;
}

std::unique_ptr<Message> Parse(const Bytes& b) {
  std::unique_ptr<Message> m(new Message);
  // A null result means ParseMessage rejected the whole datagram, which the tests tell apart from
  // a message parsed with fewer attributes.
  if (!ParseMessage(b.data(), b.size(), m.get())) return nullptr;
  return m;
}

TEST(MessageTest, AllocateRequestOfFortyDigitUserIsNinetyTwoBytesOfAttributes) {
  Bytes m = Build(&BuildAllocateRequest, "123456789012345");
  Bytes expected;
  // The length field 0x005C is 92: the attribute bytes after the 20-byte header, made of 44 for
  // USERNAME, 24 for the padded 120 value and 24 for the integrity attribute.
  Append(expected, {0x40, 0x03, 0x00, 0x5C, 0xC6, 0x4B, 0xC6, 0x72});
  AppendText(expected, "123456789012", 12);  // only the first 12 bytes of the id travel
  Append(expected, {0x00, 0x06, 0x00, 0x28});
  AppendText(expected, kUser, 40);
  Append(expected, {0x00, 0x0D, 0x00, 0x14});
  AppendText(expected, "120", 20);
  Append(expected, {0x00, 0x08, 0x00, 0x14});
  ASSERT_EQ(m.size(), 20u + 92u);
  // The last 20 bytes are the digest, compared below against SHA-1 recomputed over IntegrityInput.
  EXPECT_EQ(Bytes(m.begin(), m.end() - 20), expected);
  uint8_t digest[20];
  Bytes input = IntegrityInput(m);
  Sha1(input.data(), input.size(), digest);
  EXPECT_EQ(Bytes(m.end() - 20, m.end()), Bytes(digest, digest + 20));
}

TEST(MessageTest, BindingRequestWithChangeIpAndPort) {
  uint8_t out[kMaxMessageSize];
  size_t n = BuildBindingRequest(1, "42", kUser, kChangeIp | kChangePort, out);
  Bytes m(out, out + n);
  Bytes expected;
  Append(expected, {0x00, 0x01, 0x00, 0x5C, 0x42, 0xA4, 0x12, 0x21});
  AppendText(expected, "42", 12);
  Append(expected, {0x00, 0x06, 0x00, 0x28});
  AppendText(expected, kUser, 40);
  // The combined kChangeIp | kChangePort flags appear as 0x06 in the fourth byte of a 20-byte
  // zero-padded value.
  Append(expected, {0x00, 0x03, 0x00, 0x14, 0x00, 0x00, 0x00, 0x06});
  AppendText(expected, "", 16);
  Append(expected, {0x00, 0x08, 0x00, 0x14});
  // 112 is the 20 header bytes plus 44, 24 and 24 for the three attributes.
  ASSERT_EQ(m.size(), 112u);
  EXPECT_EQ(Bytes(m.begin(), m.end() - 20), expected);
}

#ifndef _WIN32
// The digest recomputed by the openssl command from the same bytes.
TEST(MessageTest, IntegrityMatchesOpensslCommand) {
  uint8_t out[kMaxMessageSize];
  size_t n = BuildSharedSecretRequest(1, "-77", kUser, kPass, out);
  Bytes m(out, out + n);
  p2ptest::TempFolder folder;
  const std::string file = folder.Path() + "/input.bin";
  Bytes input = IntegrityInput(m);
  FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  std::string output;
  // With -r, openssl prints the hex digest first. The first 40 characters are therefore the 20
  // digest bytes as lowercase hex, the same form as the %02x text built below.
  ASSERT_EQ(p2ptest::RunShell("openssl dgst -sha1 -r " + file, &output), 0) << output;
  std::string hex;
  for (size_t i = n - 20; i < n; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", m[i]);
    hex += two;
  }
  EXPECT_EQ(output.substr(0, 40), hex);
}
#endif

TEST(MessageTest, ClassifiesByFirstSixteenBits) {
  struct Case {
    uint8_t first, second;
    int kind;
  } cases[] = {{0x00, 0x00, kKindFamily1},      {0x3F, 0xFF, kKindFamily1},
               {0x40, 0x00, kKindFamily2},      {0x7F, 0xFF, kKindFamily2},
               {0x80, 0x00, kKindMedia},        {0xBF, 0xFF, kKindMedia},
               {0xC0, 0x00, kKindFileTransfer}, {0xFF, 0xFF, kKindFileTransfer}};
  // The top two bits of the first byte pick the kind: 00, 01, 10 and 11 give family 1, family 2,
  // media and file transfer. The lowest and highest value of each range are checked.
  for (const Case& c : cases) {
    uint8_t d[2] = {c.first, c.second};
    EXPECT_EQ(Classify(d, 2), c.kind) << int(c.first);
  }
  uint8_t one = 0x00;
  // A single byte is too short to classify.
  EXPECT_EQ(Classify(&one, 1), kKindNone);
}

TEST(MessageTest, CookieInTheOtherByteOrderIsDropped) {
  uint8_t out[kMaxMessageSize];
  size_t n = BuildBindingResponse(1, "1", 0x0100007F, 5000, out);
  Bytes m(out, out + n);
  ASSERT_NE(Parse(m), nullptr);
  // Reversing the four cookie bytes makes the parse fail even though nothing else changed.
  m[4] = 0x21, m[5] = 0x12, m[6] = 0xA4, m[7] = 0x42;
  EXPECT_EQ(Parse(m), nullptr);
  // A family-2 word with the family-1 cookie is dropped too.
  Bytes f2 = Build(&BuildConnectRequest, "9");
  std::memcpy(&f2[4], "\x42\xA4\x12\x21", 4);
  EXPECT_EQ(Parse(f2), nullptr);
}

TEST(MessageTest, TruncatedAttributeEndsParsingButKeepsTheMessage) {
  uint8_t out[kMaxMessageSize];
  size_t n = BuildBindingRequest(1, "5", kUser, kChangePort, out);
  // Cut inside CHANGE-REQUEST: USERNAME stands, the rest is gone.
  Bytes m(out, out + 20 + 44 + 10);
  auto parsed = Parse(m);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->type, kBindingRequest);
  ASSERT_EQ(parsed->attributeCount, 1u);
  EXPECT_EQ(parsed->attributes[0].type, kUserName);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(parsed->attributes[0].value), 40), kUser);
  EXPECT_EQ(std::string(parsed->transactionId), "5");
  (void)n;
}

TEST(MessageTest, ShortDatagramsAreDropped) {
  uint8_t out[kMaxMessageSize];
  size_t n = BuildBindingRequest(1, "5", kUser, 0, out);
  // Anything under the 20-byte header fails. Exactly 20 bytes parse as a message with no
  // attributes.
  for (size_t length : {size_t(0), size_t(1), size_t(19)}) {
    Message m;
    EXPECT_FALSE(ParseMessage(out, length, &m)) << length;
  }
  Message m;
  EXPECT_TRUE(ParseMessage(out, 20, &m));
  EXPECT_EQ(m.attributeCount, 0u);
  (void)n;
}

TEST(MessageTest, OversizedAttributeIsNotCopied) {
  // A declared attribute of 2000 bytes inside a datagram that really holds them.
  Bytes d = {0x00, 0x01, 0x07, 0xD4, 0x42, 0xA4, 0x12, 0x21};
  AppendText(d, "1", 12);
  Append(d, {0x00, 0x06, 0x07, 0xD0});
  d.resize(d.size() + 2000, 'a');
  auto parsed = Parse(d);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->attributeCount, 0u);
}

TEST(MessageTest, KeepsAtMostThirtyTwoAttributes) {
  std::vector<uint8_t> values(40, 'v');
  // Forty one-byte attributes fit the buffer, but the parser keeps only the first kMaxAttributes.
  // The first argument 2 also yields kKindFamily2.
  std::vector<AttributeRef> attributes(40, AttributeRef{kRemoteFlag, 1, values.data()});
  uint8_t out[kMaxMessageSize];
  size_t n =
      BuildMessage(2, kConnectResponse, "3", attributes.data(), attributes.size(), out, sizeof out);
  ASSERT_GT(n, 0u);
  auto parsed = Parse(Bytes(out, out + n));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->attributeCount, kMaxAttributes);
  EXPECT_EQ(parsed->type, kConnectResponse);
  EXPECT_EQ(parsed->kind, kKindFamily2);
}

TEST(MessageTest, BuildRefusesWhatDoesNotFit) {
  std::vector<uint8_t> big(1000, 1);
  AttributeRef attribute{kRemoteFlag, 1000, big.data()};
  uint8_t out[kMaxMessageSize];
  // A 1000-byte attribute does not fit the output, and a first argument of 3 is refused even with
  // no attributes. Both calls return 0 bytes.
  EXPECT_EQ(BuildMessage(1, kBindingRequest, "1", &attribute, 1, out, sizeof out), 0u);
  EXPECT_EQ(BuildMessage(3, kBindingRequest, "1", nullptr, 0, out, sizeof out), 0u);
}

TEST(MessageTest, EveryBuilderParsesBack) {
  uint8_t out[kMaxMessageSize];
  uint32_t peer = 0;
  // The peer address is copied from bytes, so it holds them in memory order, the same form
  // DecodeAddressValue must return.
  const uint8_t peerBytes[4] = {198, 51, 100, 7};
  std::memcpy(&peer, peerBytes, 4);
  struct Case {
    const char* name;
    size_t length;
    int kind;
    uint16_t type;
    std::vector<uint16_t> attributes;
  };
  std::vector<std::pair<Case, Bytes>> cases;
  // Each builder runs before add copies out, so every case keeps its own bytes even though out is
  // reused.
  auto add = [&](Case c) { cases.push_back({c, Bytes(out, out + c.length)}); };
  add({"binding", BuildBindingRequest(2, "11", kUser, 0, out), 2, kBindingRequest, {kUserName}});
  add({"binding port",
       BuildBindingRequest(1, "12", kUser, kChangePort, out),
       1,
       kBindingRequest,
       {kUserName, kChangeRequest}});
  add({"response",
       BuildBindingResponse(1, "13", peer, 4242, out),
       1,
       kBindingResponse,
       {kMappedAddress}});
  add({"error", BuildBindingError(2, "14", "441", out), 2, kBindingErrorResponse, {kErrorCode}});
  add({"secret",
       BuildSharedSecretRequest(2, "15", kUser, kPass, out),
       2,
       kSharedSecretRequest,
       {kUserName, kPassword}});
  add({"allocate",
       BuildAllocateRequest("16", kUser, out),
       2,
       kAllocateRequest,
       {kUserName, kLifetime}});
  add({"destination",
       BuildSetActiveDestinationRequest("17", kUser, peer, 4243, out),
       2,
       kSetActiveDestinationRequest,
       {kUserName, kDestinationAddress}});
  add({"connect", BuildConnectRequest("18", kUser, out), 2, kConnectRequest, {kUserName}});
  for (auto& [c, bytes] : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(bytes);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->type, c.type);
    // Every builder appends MESSAGE-INTEGRITY after the listed attributes, hence the extra one.
    ASSERT_EQ(m->attributeCount, c.attributes.size() + 1);
    for (size_t i = 0; i < c.attributes.size(); ++i)
      EXPECT_EQ(m->attributes[i].type, c.attributes[i]);
    EXPECT_EQ(m->attributes[m->attributeCount - 1].type, kMessageIntegrity);
  }
  // Address and error values.
  auto response = Parse(cases[2].second);
  uint32_t address = 0;
  uint16_t port = 0;
  ASSERT_TRUE(DecodeAddressValue(response->attributes[0], &address, &port));
  EXPECT_EQ(address, peer);
  EXPECT_EQ(port, 4242);
  auto error = Parse(cases[3].second);
  EXPECT_STREQ(reinterpret_cast<char*>(error->attributes[0].value), "441");
  // The error text is zero-padded to a 20-byte value, so the value reads as the C string 441.
  EXPECT_EQ(error->attributes[0].length, 20);
}

TEST(TransactionCounterTest, FollowsTheCounterRules) {
  struct Case {
    int32_t stored, seed, next;
  } cases[] = {{-1, 0, 2}, {0, 41, 42}, {5, 0, 6}, {-5, 0, -4}, {INT32_MAX, 0, INT32_MIN}};
  // Per this table, a stored 0 takes the seed plus one, other values step by one with INT32_MAX
  // wrapping to INT32_MIN, and -1 skips 0 to give 2.
  for (const Case& c : cases) {
    EXPECT_EQ(FollowingTransactionValue(c.stored, c.seed), c.next) << c.stored;
  }
}

TEST(TransactionCounterTest, IdsAreConsecutiveDecimalTexts) {
  char first[kTransactionTextSize], second[kTransactionTextSize];
  NextTransactionId(first, sizeof first);
  NextTransactionId(second, sizeof second);
  long a = std::strtol(first, nullptr, 10);
  long b = std::strtol(second, nullptr, 10);
  // Adding one in 32-bit unsigned arithmetic lets a wrap from INT32_MAX still count as
  // consecutive.
  EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(a) + 1u), static_cast<int32_t>(b));
  EXPECT_NE(a, 0);
  // For the test below, which runs this one in processes of their own.
  std::printf("first-id=%s\n", first);
}

#ifndef _WIN32
// Processes started within the same second begin at different ids: the counter's start is not
// the time. Each run gives a positive decimal text of at most ten digits.
TEST(TransactionCounterTest, ProcessesStartedTogetherBeginAtDifferentIds) {
  std::vector<std::string> ids;
  for (int run = 0; run < 4; ++run) {
    // /proc/self/exe reruns this test binary, filtered to the test above, which prints its first
    // id.
    p2ptest::ChildProcess child(
        {"/proc/self/exe", "--gtest_filter=TransactionCounterTest.IdsAreConsecutiveDecimalTexts"});
    ASSERT_TRUE(child.WaitForLine("first-id=", 10000)) << child.Output();
    ASSERT_EQ(child.Wait(10000), 0) << child.Output();
    const std::string output = child.Output();
    // 9 is the length of first-id=, so the id runs from there to the end of that line.
    const size_t at = output.find("first-id=") + 9;
    ids.push_back(output.substr(at, output.find('\n', at) - at));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_TRUE(!ids[i].empty() && ids[i].size() <= 10 &&
                ids[i].find_first_not_of("0123456789") == std::string::npos);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
  }
}
#endif

}  // namespace
}  // namespace p2p::wire
