// Text forms of the records a peer passes to the other peer (through the driver's signalling)
// and of the packets it sends and receives, one line each. Every field is a "key=value" token
// without spaces, so lines are read back by splitting on spaces.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "p2p/api/pontel.h"

namespace p2pcaller {

std::string CandidateText(const P2PS_TM_CANDIDATE& candidate);
bool ParseCandidate(const std::string& text, P2PS_TM_CANDIDATE* candidate);

std::string NatText(const P2PS_STUN_NATTYPE& nat);
bool ParseNat(const std::string& text, P2PS_STUN_NATTYPE* nat);

// The value of `key` in a line of tokens, or "" when absent.
std::string Field(const std::string& line, const std::string& key);

// 64-bit FNV-1a: enough to tell a damaged payload from the sent one in a digest line.
uint64_t Fnv1a(const void* data, size_t length, uint64_t seed = 1469598103934665603ull);

// A received or sent file-transfer packet with its body copied out of the library's buffers.
struct FtCopy {
  uint8_t type = 0;
  uint16_t sequence = 0;
  bool hasBody = false;
  uint32_t first = 0;
  uint32_t second = 0;
  std::vector<uint8_t> data;
  std::vector<uint32_t> entries;
};
FtCopy CopyFt(const P2PS_FT_PACKET_RTP& packet);

// One line per packet; a sent packet and the same packet received give the same line.
std::string MediaDigest(const P2PS_MEDIA_PACKET_RTP& packet);
std::string FtDigest(const FtCopy& packet);

}  // namespace p2pcaller
