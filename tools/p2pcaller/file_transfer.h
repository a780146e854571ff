// A small file-transfer protocol over Pontel's file-transfer packets. The library only carries
// the packets; what their numbers mean is ours:
//
//   type 20 pair  (first = chunk count, second = last chunk length)  offer, sender -> receiver
//   type 1 data   (first = chunk index, second = chunk count, data)  one chunk of at most 1024
//   bytes type 20 pair  (first = 0xFFFF, second = chunk count)             end of a round: "what is
//   missing?" type 21 list  (the missing chunk indices, at most 256; just 0xFFFF = complete)
//   receiver -> sender
//
// UDP may drop chunks, so the sender repeats what the list names until the list comes back empty.
// Sequence numbers run in 0x8000..0xFFFF, apart from the burst packets.
#pragma once

#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "p2p/api/pontel.h"
#include "tools/p2pcaller/peer_text.h"

namespace p2pcaller {

using Clock = std::chrono::steady_clock;
using SendFt = std::function<void(P2PS_FT_PACKET_RTP*)>;

inline bool IsFileTransferSequence(uint16_t sequence) { return (sequence & 0x8000) != 0; }

class FileSender {
 public:
  FileSender(std::vector<uint8_t> content, SendFt send)
      : m_content(std::move(content)), m_send(std::move(send)) {}
  void Start();
  void OnPacket(const FtCopy& packet);
  // Repeats an unanswered end of round; gives up after a bounded number.
  void Poll();
  bool Done() const { return m_done; }
  bool Failed() const { return m_failed; }
  // "size=N fnv=H seconds=S rounds=R resent=K mbytes_per_s=T"
  std::string Summary() const;

 private:
  uint32_t Chunks() const {
    return static_cast<uint32_t>((m_content.size() + kChunk - 1) / kChunk);
  }
  void SendChunk(uint32_t index);
  void SendPair(uint32_t first, uint32_t second);
  void EndRound();

  static constexpr size_t kChunk = 1024;
  std::vector<uint8_t> m_content;
  SendFt m_send;
  uint16_t m_sequence = 0;
  int m_rounds = 0;
  int m_repeats = 0;
  long m_resent = 0;
  bool m_done = false;
  bool m_failed = false;
  Clock::time_point m_started;
  Clock::time_point m_finished;
  Clock::time_point m_roundEnded;
};

class FileReceiver {
 public:
  explicit FileReceiver(SendFt send) : m_send(std::move(send)) {}
  void OnPacket(const FtCopy& packet);
  bool Done() const { return m_done; }
  bool Started() const { return m_count > 0; }
  std::vector<uint8_t> Content() const;
  // "size=N fnv=H seconds=S mbytes_per_s=T"
  std::string Summary() const;

 private:
  void Begin(uint32_t count);

  SendFt m_send;
  uint16_t m_sequence = 0;
  uint32_t m_count = 0;
  uint32_t m_have = 0;
  std::vector<std::vector<uint8_t>> m_chunks;
  std::vector<bool> m_present;
  bool m_done = false;
  Clock::time_point m_started;
  Clock::time_point m_finished;
};

}  // namespace p2pcaller
