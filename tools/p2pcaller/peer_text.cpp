/*
 * Writes candidates and NAT records as lines of space-separated key=value tokens and reads them
 * back by looking up each key. Parsing zeroes the output record first, so any key that is absent
 * leaves its field empty or 0. Media and file-transfer packets become one digest line each, with a
 * 64-bit FNV-1a hash of the payload in 16 hex digits. CopyFt copies a packet's body out of the
 * library's buffers into owned vectors.
 */
#include "tools/p2pcaller/peer_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace p2pcaller {

namespace {

template <size_t N>
void CopyText(char (&field)[N], const std::string& value) {
  // The field is zeroed and at most N-1 characters are copied, so it always ends in a NUL and
  // longer values are cut.
  std::memset(field, 0, N);
  std::strncpy(field, value.c_str(), N - 1);
}

std::string Hex64(uint64_t value) {
  char text[17];
  // Zero-padded to 16 digits, so 255 prints as "00000000000000ff".
  std::snprintf(text, sizeof text, "%016" PRIx64, value);
  return text;
}

}  // namespace

std::string Field(const std::string& line, const std::string& key) {
  std::istringstream tokens(line);
  std::string token;
  const std::string prefix = key + "=";
  while (tokens >> token) {
    // The first matching token wins; the prefix includes "=", so key "ft" matches "ft=3" but not
    // "fts=3". A value ends at the first whitespace.
    if (token.compare(0, prefix.size(), prefix) == 0) return token.substr(prefix.size());
  }
  return "";
}

std::string CandidateText(const P2PS_TM_CANDIDATE& c) {
  std::ostringstream out;
  out << "name=" << c.name << " ip=" << c.ip << " port=" << c.port << " transport=" << c.transport
      << " priority=" << c.priority << " type=" << c.type << " user=" << c.userName
      << " password=" << c.password << " via=" << c.viaRelay << " kind=" << int(c.kind);
  return out.str();
}

bool ParseCandidate(const std::string& text, P2PS_TM_CANDIDATE* c) {
  std::memset(c, 0, sizeof *c);
  // Only name and kind are required; a missing port, via or other text field parses as 0 or empty.
  if (Field(text, "name").empty() || Field(text, "kind").empty()) return false;
  CopyText(c->name, Field(text, "name"));
  CopyText(c->ip, Field(text, "ip"));
  c->port = static_cast<uint32_t>(std::strtoul(Field(text, "port").c_str(), nullptr, 10));
  CopyText(c->transport, Field(text, "transport"));
  CopyText(c->priority, Field(text, "priority"));
  CopyText(c->type, Field(text, "type"));
  CopyText(c->userName, Field(text, "user"));
  CopyText(c->password, Field(text, "password"));
  c->viaRelay = std::atoi(Field(text, "via").c_str());
  c->kind = static_cast<uint8_t>(std::atoi(Field(text, "kind").c_str()));
  return true;
}

std::string NatText(const P2PS_STUN_NATTYPE& nat) {
  std::ostringstream out;
  out << "nattype=" << nat.natType << " local=" << nat.localIp << " mapped=" << nat.mappedIp;
  return out.str();
}

bool ParseNat(const std::string& text, P2PS_STUN_NATTYPE* nat) {
  std::memset(nat, 0, sizeof *nat);
  // Without a nattype token the record stays all zero and false is returned.
  if (Field(text, "nattype").empty()) return false;
  nat->natType = std::atoi(Field(text, "nattype").c_str());
  CopyText(nat->localIp, Field(text, "local"));
  CopyText(nat->mappedIp, Field(text, "mapped"));
  return true;
}

uint64_t Fnv1a(const void* data, size_t length, uint64_t seed) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t hash = seed;
  // Each byte is XORed in, then the hash is multiplied by the 64-bit FNV prime; a zero length
  // returns the seed unchanged.
  for (size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

FtCopy CopyFt(const P2PS_FT_PACKET_RTP& packet) {
  FtCopy copy;
  copy.type = packet.type;
  copy.sequence = packet.sequence;
  copy.hasBody = packet.body != nullptr;
  // A packet without a body keeps only its type and sequence.
  if (!packet.body) return copy;
  if (packet.type == P2P_FT_TYPE_DATA) {
    const P2PS_FT_BODY_DATA* body = static_cast<const P2PS_FT_BODY_DATA*>(packet.body);
    copy.first = body->first;
    copy.second = body->second;
    // Bytes are copied only when the pointer is set and the length is positive; otherwise data
    // stays empty.
    if (body->data && body->length > 0) copy.data.assign(body->data, body->data + body->length);
  } else if (packet.type == P2P_FT_TYPE_PAIR) {
    const P2PS_FT_BODY_PAIR* body = static_cast<const P2PS_FT_BODY_PAIR*>(packet.body);
    copy.first = body->first;
    copy.second = body->second;
  } else if (packet.type == P2P_FT_TYPE_LIST) {
    const P2PS_FT_BODY_LIST* body = static_cast<const P2PS_FT_BODY_LIST*>(packet.body);
    if (body->entries && body->count > 0) {
      copy.entries.assign(body->entries, body->entries + body->count);
    }
  }
  return copy;
}

std::string MediaDigest(const P2PS_MEDIA_PACKET_RTP& p) {
  std::ostringstream out;
  out << "seq=" << p.sequence << " ts=" << p.timestamp << " ssrc=" << p.ssrc
      << " pt=" << int(p.payloadType) << " marker=" << (p.marker ? 1 : 0)
      << " padding=" << (p.padding ? 1 : 0) << " extension=" << (p.extension ? 1 : 0)
      << " cc=" << int(p.csrcCount) << " csrc=";
  // At most 15 CSRC values are printed, even if csrcCount is larger.
  for (int i = 0; i < p.csrcCount && i < 15; ++i) out << (i ? "," : "") << p.csrc[i];
  // A null payload or a length of 0 or less counts as length 0, whose hash is the seed.
  const size_t length = p.payload && p.payloadLength > 0 ? static_cast<size_t>(p.payloadLength) : 0;
  out << " length=" << length << " fnv=" << Hex64(Fnv1a(p.payload, length));
  return out.str();
}

std::string FtDigest(const FtCopy& p) {
  std::ostringstream out;
  out << "type=" << int(p.type) << " seq=" << p.sequence << " body=" << (p.hasBody ? 1 : 0);
  // first and second are printed only for data and pair packets, matching what CopyFt fills.
  if (p.type == P2P_FT_TYPE_DATA || p.type == P2P_FT_TYPE_PAIR) {
    out << " first=" << p.first << " second=" << p.second;
  }
  if (p.type == P2P_FT_TYPE_DATA) {
    out << " length=" << p.data.size() << " fnv=" << Hex64(Fnv1a(p.data.data(), p.data.size()));
  }
  if (p.type == P2P_FT_TYPE_LIST) {
    out << " count=" << p.entries.size() << " entries=";
    for (size_t i = 0; i < p.entries.size(); ++i) out << (i ? "," : "") << p.entries[i];
  }
  return out.str();
}

}  // namespace p2pcaller
