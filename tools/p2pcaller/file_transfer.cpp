/*
 * The sender offers the chunk count and last chunk length, sends every chunk, then ends a round.
 * The receiver answers each end of round with the missing indices, or with the end marker alone
 * once it has every chunk. The sender resends the named chunks and ends another round. `Poll`
 * repeats an end of round left unanswered. Each side takes its sequence numbers from its own
 * counter, and the caller must feed `OnPacket` and call `Poll`.
 */
#include "tools/p2pcaller/file_transfer.h"

#include <cinttypes>
#include <cstdio>
#include <thread>

namespace p2pcaller {

namespace {

// Marks an end of round in a pair and "complete" in a list, so `Begin` refuses chunk counts at or
// above it.
constexpr uint32_t kEndOfRound = 0xFFFF;
constexpr size_t kListMax = 256;
// An end of round unanswered this long is sent again, at most kMaxRepeats times in a row.
constexpr auto kRoundWait = std::chrono::milliseconds(300);
constexpr int kMaxRepeats = 40;
// Caps the number of answered lists before the sender gives up.
constexpr int kMaxRounds = 400;
// The receiving library hands every packet to its caller on one thread; a short pause after each
// group of chunks keeps the sender from overrunning the receive buffer on fast links.
constexpr uint32_t kChunksPerPause = 64;

// E.g. 2,000,000 bytes in 0.5 s gives mbytes_per_s=4.00; zero elapsed time prints 0.
std::string Rate(size_t bytes, Clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  char text[96];
  std::snprintf(text, sizeof text, "seconds=%.3f mbytes_per_s=%.2f", seconds,
                seconds > 0 ? bytes / seconds / 1e6 : 0.0);
  return text;
}

std::string SizeAndHash(const std::vector<uint8_t>& content) {
  char text[64];
  std::snprintf(text, sizeof text, "size=%zu fnv=%016" PRIx64, content.size(),
                Fnv1a(content.data(), content.size()));
  return text;
}

// Counter 0 gives 0x8000, counter 0x7FFF gives 0xFFFF, after which it wraps back to 0x8000.
uint16_t NextSequence(uint16_t* counter) {
  return static_cast<uint16_t>(0x8000 | ((*counter)++ & 0x7FFF));
}

}  // namespace

void FileSender::Start() {
  m_started = Clock::now();
  uint32_t count = Chunks();
  // For 2500 bytes: count 3, last = 2500 - 2048 = 452.
  size_t last = m_content.size() - (count - 1) * kChunk;
  SendPair(count, static_cast<uint32_t>(last));
  for (uint32_t i = 0; i < count; ++i) {
    SendChunk(i);
    // Pauses 0.5 ms after every 64th chunk.
    if ((i + 1) % kChunksPerPause == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EndRound();
}

void FileSender::SendChunk(uint32_t index) {
  P2PS_FT_BODY_DATA body{};
  body.first = index;
  body.second = Chunks();
  size_t offset = index * kChunk;
  // Only the last chunk can be shorter than `kChunk`.
  size_t length = std::min(kChunk, m_content.size() - offset);
  body.length = static_cast<int32_t>(length);
  body.data = m_content.data() + offset;
  P2PS_FT_PACKET_RTP packet{};
  packet.type = P2P_FT_TYPE_DATA;
  packet.sequence = NextSequence(&m_sequence);
  packet.body = &body;
  m_send(&packet);
}

void FileSender::SendPair(uint32_t first, uint32_t second) {
  P2PS_FT_BODY_PAIR body{};
  body.first = first;
  body.second = second;
  P2PS_FT_PACKET_RTP packet{};
  packet.type = P2P_FT_TYPE_PAIR;
  packet.sequence = NextSequence(&m_sequence);
  packet.body = &body;
  m_send(&packet);
}

void FileSender::EndRound() {
  SendPair(kEndOfRound, Chunks());
  // `Poll` measures `kRoundWait` from this time.
  m_roundEnded = Clock::now();
}

void FileSender::OnPacket(const FtCopy& packet) {
  // Any list with a body resets the repeat count, including the final one.
  if (m_done || m_failed || packet.type != P2P_FT_TYPE_LIST || !packet.hasBody) return;
  m_repeats = 0;
  if (packet.entries.size() == 1 && packet.entries[0] == kEndOfRound) {
    m_done = true;
    m_finished = Clock::now();
    return;
  }
  // Only lists that still name missing chunks count as rounds.
  if (++m_rounds > kMaxRounds) {
    m_failed = true;
    return;
  }
  for (uint32_t index : packet.entries) {
    // Indices outside the chunk count are skipped without a resend.
    if (index < Chunks()) {
      SendChunk(index);
      ++m_resent;
    }
  }
  EndRound();
}

void FileSender::Poll() {
  // Nothing happens until `kRoundWait` has passed since the last end of round.
  if (m_done || m_failed || Clock::now() - m_roundEnded < kRoundWait) return;
  if (++m_repeats > kMaxRepeats) {
    m_failed = true;
    return;
  }
  EndRound();
}

std::string FileSender::Summary() const {
  return SizeAndHash(m_content) + " rounds=" + std::to_string(m_rounds) +
         " resent=" + std::to_string(m_resent) + " " +
         Rate(m_content.size(), m_finished - m_started);
}

void FileReceiver::Begin(uint32_t count) {
  // The first valid count fixes the size; later counts are ignored.
  if (m_count != 0 || count == 0 || count >= kEndOfRound) return;
  m_started = Clock::now();
  m_count = count;
  m_chunks.assign(count, {});
  m_present.assign(count, false);
}

void FileReceiver::OnPacket(const FtCopy& packet) {
  if (!packet.hasBody) return;
  if (packet.type == P2P_FT_TYPE_PAIR) {
    // An offer carries the count in `first`, an end of round in `second`, so a receiver that lost
    // the offer still starts.
    Begin(packet.first == kEndOfRound ? packet.second : packet.first);
    if (packet.first != kEndOfRound || m_count == 0) return;
    std::vector<uint32_t> missing;
    // Lowest indices first, at most 256; with 300 missing, the rest are named in later rounds.
    for (uint32_t i = 0; i < m_count && missing.size() < kListMax; ++i) {
      if (!m_present[i]) missing.push_back(i);
    }
    // Every later end of round gets this same answer once nothing is missing.
    if (missing.empty()) missing.push_back(kEndOfRound);
    P2PS_FT_BODY_LIST body{};
    body.count = static_cast<int32_t>(missing.size());
    body.entries = missing.data();
    P2PS_FT_PACKET_RTP reply{};
    reply.type = P2P_FT_TYPE_LIST;
    reply.sequence = NextSequence(&m_sequence);
    reply.body = &body;
    m_send(&reply);
  } else if (packet.type == P2P_FT_TYPE_DATA) {
    Begin(packet.second);
    // Duplicates and out-of-range indices are dropped, so `m_have` counts distinct chunks.
    if (packet.first >= m_count || m_present[packet.first]) return;
    m_present[packet.first] = true;
    m_chunks[packet.first] = packet.data;
    if (++m_have == m_count) {
      m_done = true;
      m_finished = Clock::now();
    }
  }
}

// Chunks are joined in index order; chunks that never arrived add nothing.
std::vector<uint8_t> FileReceiver::Content() const {
  std::vector<uint8_t> content;
  for (const std::vector<uint8_t>& chunk : m_chunks)
    content.insert(content.end(), chunk.begin(), chunk.end());
  return content;
}

std::string FileReceiver::Summary() const {
  std::vector<uint8_t> content = Content();
  return SizeAndHash(content) + " " + Rate(content.size(), m_finished - m_started);
}

}  // namespace p2pcaller
