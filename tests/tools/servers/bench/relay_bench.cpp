// The reference relay under load, native, in one run (a program, not a test):
//   1. many allocations held at once (each after its own credential exchange, as the library
//      makes them), refreshed every 10 s as the library refreshes them, and the relay's memory
//      per allocation;
//   2. datagrams per second through many forwarding pairs of the relay, beside a minimal UDP
//      forwarder (one socket, receive and send, nothing else) fed by the same senders in the same
//      run, and the CPU each used (more than 100% means more than one core);
//   3. with --soak SECONDS: the allocations held and refreshed that long with paced traffic; the
//      relay's memory sampled, and every refresh that was not answered counted as a lost
//      allocation.
//   relay_bench --relay IP:PORT --relay-pid PID [--allocations N] [--pairs N] [--seconds S]
//               [--soak S] [--soak-rate DATAGRAMS_PER_SECOND]
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/socket.h"
#include "p2p/traversal/credential.h"
#include "p2p/wire/builders.h"
#include "p2p/wire/message.h"

namespace {

namespace wire = p2p::wire;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x0100007f;  // 127.0.0.1, network order
constexpr size_t kPayload = 172;            // an RTP audio datagram
constexpr unsigned kBurst = 16;
constexpr int kRefreshPeriodMs = 10000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Address {
  uint32_t net = 0;
  uint16_t port = 0;
};

// Resident memory and CPU time of a process, from /proc.
long ResidentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double CpuSecondsOf(const std::string& statPath) {
  std::ifstream in(statPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(int pid) { return CpuSecondsOf("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of each thread of a process, by thread id.
std::vector<std::pair<int, double>> ThreadCpuSeconds(int pid) {
  std::vector<std::pair<int, double>> threads;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(folder.c_str());
  if (!d) return threads;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    threads.emplace_back(std::atoi(e->d_name), CpuSecondsOf(folder + "/" + e->d_name + "/stat"));
  }
  closedir(d);
  std::sort(threads.begin(), threads.end());
  return threads;
}

// "a% b% ..." for the threads that worked between two readings.
std::string ThreadShares(const std::vector<std::pair<int, double>>& before,
                         const std::vector<std::pair<int, double>>& after, double elapsed) {
  std::string text;
  for (const auto& t : after) {
    double start = 0;
    for (const auto& b : before) {
      if (b.first == t.first) start = b.second;
    }
    const double share = 100.0 * (t.second - start) / elapsed;
    if (share >= 1.0)
      text += (text.empty() ? "" : " ") + std::to_string(static_cast<int>(share)) + "%";
  }
  return text.empty() ? "-" : text;
}

platform::Socket LoopbackSocket() {
  platform::Socket s = platform::OpenUdpSocket();
  platform::BindIpv4(s.Get(), kLoopback, 0);
  int size = 4 << 20;
  setsockopt(s.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return s;
}

Address LocalAddress(const platform::Socket& s) {
  Address a;
  platform::LocalEndpoint(s.Get(), &a.net, &a.port);
  return a;
}

// Sends a request and waits for an answer with the same transaction id (three tries).
bool Ask(platform::NativeSocket s, const Address& to, const uint8_t* request, size_t length,
         wire::Message* answer) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    platform::SendTo(s, to.net, to.port, request, length);
    for (;;) {
      if (platform::WaitReadable(s, 1000, nullptr) != platform::WaitResult::kReady) break;
      uint8_t data[2048];
      int n = platform::ReceiveFrom(s, data, sizeof data, nullptr, nullptr);
      if (n > 0 && wire::ParseMessage(data, static_cast<size_t>(n), answer) &&
          std::memcmp(answer->transactionId, request + 8, wire::kTransactionIdSize) == 0) {
        return true;
      }
    }
  }
  return false;
}

struct Allocation {
  platform::Socket owner;
  std::string user;
  Address relayed;
  // For a forwarding pair: the peer the owner made its active destination.
  platform::Socket peer;
};

// The minimal forwarder, in a process of its own: every datagram on `in` is sent on to `to`.
pid_t StartForwarder(platform::Socket& in, const Address& to) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  static uint8_t buffer[65536];
  for (;;) {
    ssize_t n = recv(in.Get(), buffer, sizeof buffer, 0);
    if (n >= 0) platform::SendTo(in.Get(), to.net, to.port, buffer, static_cast<size_t>(n));
  }
}

// Counts datagrams arriving on a set of sockets until stopped.
class Receiver {
 public:
  explicit Receiver(const std::vector<platform::NativeSocket>& sockets) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    for (platform::NativeSocket s : sockets) {
      platform::SetNonBlocking(s, true);
      // What an earlier run left queued is not this run's.
      uint8_t scratch[2048];
      while (recv(s, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {
      }
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = s;
      epoll_ctl(m_epoll, EPOLL_CTL_ADD, s, &e);
    }
    m_thread = std::thread([this] { Run(); });
  }
  ~Receiver() {
    m_stop.store(true);
    m_thread.join();
    close(m_epoll);
  }
  long Count() const { return m_count.load(); }
  // Waits (at most 5 s) until nothing has arrived for 300 ms, so that the next run starts with
  // the forwarder's queues empty.
  void WaitQuiet() const {
    long last = -1;
    for (int i = 0; i < 50 && Count() != last; ++i) {
      last = Count();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }

 private:
  void Run() {
    static thread_local uint8_t buffers[kBurst][2048];
    mmsghdr messages[kBurst];
    iovec vectors[kBurst];
    epoll_event events[64];
    while (!m_stop.load()) {
      int n = epoll_wait(m_epoll, events, 64, 50);
      for (int i = 0; i < n; ++i) {
        for (unsigned k = 0; k < kBurst; ++k) {
          vectors[k] = {buffers[k], sizeof buffers[k]};
          messages[k].msg_hdr = {};
          messages[k].msg_hdr.msg_iov = &vectors[k];
          messages[k].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(events[i].data.fd, messages, kBurst, MSG_DONTWAIT, nullptr);
        if (got > 0) m_count.fetch_add(got, std::memory_order_relaxed);
      }
    }
  }
  int m_epoll = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_count{0};
  std::thread m_thread;
};

// Sends media datagrams from each pair's owner to `target(i)` in bursts, round the pairs, until
// `seconds` pass; with a rate, paced to about that many datagrams per second.
template <typename Target>
long Blast(std::vector<Allocation>& pairs, Target target, double seconds, long rate,
           const std::atomic<bool>* stop = nullptr) {
  uint8_t payload[kPayload] = {0x80, 0x60};
  sockaddr_in to[kBurst];
  iovec vector{payload, sizeof payload};
  mmsghdr messages[kBurst];
  long sent = 0;
  const Clock::time_point start = Clock::now();
  for (size_t i = 0;; i = (i + 1) % pairs.size()) {
    const double elapsed = Seconds(Clock::now() - start);
    if (elapsed >= seconds || (stop && stop->load())) break;
    if (rate > 0 && sent > elapsed * rate) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const Address a = target(i);
    for (unsigned k = 0; k < kBurst; ++k) {
      to[k] = {};
      to[k].sin_family = AF_INET;
      to[k].sin_addr.s_addr = a.net;
      to[k].sin_port = htons(a.port);
      messages[k].msg_hdr = {};
      messages[k].msg_hdr.msg_name = &to[k];
      messages[k].msg_hdr.msg_namelen = sizeof to[k];
      messages[k].msg_hdr.msg_iov = &vector;
      messages[k].msg_hdr.msg_iovlen = 1;
      payload[3] = static_cast<uint8_t>(sent + k);
    }
    int n = sendmmsg(pairs[i].owner.Get(), messages, kBurst, 0);
    if (n > 0) sent += n;
  }
  return sent;
}

// Refreshes every allocation once per period, spread over the period, as the library does (an
// allocate request with its USERNAME to its relayed address). A refresh that is not answered
// after three tries, or is answered with an error, loses its allocation.
class Refresher {
 public:
  explicit Refresher(std::vector<Allocation>& allocations) : m_allocations(allocations) {
    m_thread = std::thread([this] { Run(); });
  }
  ~Refresher() {
    m_stop.store(true);
    m_thread.join();
  }
  long Answered() const { return m_answered.load(); }
  long Lost() const { return m_lost.load(); }

 private:
  void Run() {
    const Clock::time_point start = Clock::now();
    for (size_t round = 1; !m_stop.load(); ++round) {
      for (size_t i = 0; i < m_allocations.size() && !m_stop.load(); ++i) {
        // Allocation i is due at its share of the period.
        const auto due =
            start + std::chrono::milliseconds(
                        static_cast<long>(round) * kRefreshPeriodMs +
                        static_cast<long>(i * kRefreshPeriodMs / m_allocations.size()));
        while (Clock::now() < due && !m_stop.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (m_stop.load()) break;
        Allocation& a = m_allocations[i];
        char id[wire::kTransactionTextSize];
        wire::NextTransactionId(id, sizeof id);
        uint8_t request[wire::kMaxMessageSize];
        const size_t length = wire::BuildAllocateRequest(id, a.user.c_str(), request);
        std::unique_ptr<wire::Message> answer(new wire::Message);
        if (Ask(a.owner.Get(), a.relayed, request, length, answer.get()) &&
            answer->type == wire::kAllocateResponse) {
          m_answered.fetch_add(1);
        } else {
          m_lost.fetch_add(1);
        }
      }
    }
  }
  std::vector<Allocation>& m_allocations;
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_answered{0};
  std::atomic<long> m_lost{0};
  std::thread m_thread;
};

bool ParseAddress(const std::string& text, Address* a) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  a->port = static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1));
  return platform::ParseIpv4(text.substr(0, colon).c_str(), &a->net) && a->port != 0;
}

std::string IpText(uint32_t net) {
  char text[20];
  platform::FormatIpv4(net, text, sizeof text);
  return text;
}

// Credential exchanges at `where` for users[first..] on `threads` threads; false on any refusal.
bool ExchangeAll(const Address& where, std::vector<std::string>* users, int threads) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  const std::string ip = IpText(where.net);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < users->size() && !failed.load();) {
        char user[p2p::traversal::kCredentialTextSize] = {};
        char pass[p2p::traversal::kCredentialTextSize] = {};
        if (p2p::traversal::ExchangeCredentials(ip.c_str(), where.port, 2, "127.0.0.1", nullptr,
                                                user, pass) !=
            p2p::traversal::CredentialResult::kAccepted) {
          failed.store(true);
        }
        (*users)[i] = user;
      }
    });
  }
  for (auto& w : workers) w.join();
  return !failed.load();
}

}  // namespace

int main(int argc, char** argv) {
  Address relay;
  int relayPid = 0;
  size_t allocationCount = 2000, pairCount = 200;
  double seconds = 10, soak = 0;
  long soakRate = 20000;
  bool haveRelay = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--relay") {
      haveRelay = ParseAddress(argv[i + 1], &relay);
    } else if (a == "--relay-pid") {
      relayPid = std::atoi(argv[i + 1]);
    } else if (a == "--allocations") {
      allocationCount = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (a == "--pairs") {
      pairCount = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (a == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (a == "--soak") {
      soak = std::atof(argv[i + 1]);
    } else if (a == "--soak-rate") {
      soakRate = std::atol(argv[i + 1]);
    }
  }
  if (!haveRelay || relayPid <= 0 || pairCount == 0 || pairCount > allocationCount) {
    std::fprintf(stderr,
                 "usage: %s --relay IP:PORT --relay-pid PID [--allocations N] [--pairs N] "
                 "[--seconds S] [--soak S] [--soak-rate N]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  // The forwarder is forked before any thread starts.
  platform::Socket forwarderSocket = LoopbackSocket();
  platform::Socket sink = LoopbackSocket();
  const pid_t forwarder = StartForwarder(forwarderSocket, LocalAddress(sink));
  if (forwarder < 0) return 1;
  const Address forwarderAddress = LocalAddress(forwarderSocket);
  forwarderSocket.Close();

  // 1. Allocations, each after its own credential exchange.
  const long rssBefore = ResidentKiB(relayPid);
  std::vector<std::string> users(allocationCount);
  Clock::time_point start = Clock::now();
  if (!ExchangeAll(relay, &users, 4)) {
    std::printf("credential exchange refused\n");
    kill(forwarder, SIGKILL);
    return 1;
  }
  const double exchangeSeconds = Seconds(Clock::now() - start);
  std::vector<Allocation> allocations(allocationCount);
  start = Clock::now();
  std::unique_ptr<wire::Message> answer(new wire::Message);
  for (size_t i = 0; i < allocationCount; ++i) {
    Allocation& a = allocations[i];
    a.owner = LoopbackSocket();
    a.user = users[i];
    char id[wire::kTransactionTextSize];
    wire::NextTransactionId(id, sizeof id);
    uint8_t request[wire::kMaxMessageSize];
    const size_t length = wire::BuildAllocateRequest(id, a.user.c_str(), request);
    const wire::Attribute* mapped = nullptr;
    if (!Ask(a.owner.Get(), relay, request, length, answer.get()) ||
        answer->type != wire::kAllocateResponse ||
        !(mapped = wire::FindAttribute(*answer, wire::kMappedAddress)) ||
        !wire::DecodeAddressValue(*mapped, &a.relayed.net, &a.relayed.port)) {
      std::printf("allocation %zu refused (type 0x%x)\n", i, answer->type);
      kill(forwarder, SIGKILL);
      return 1;
    }
  }
  const double allocateSeconds = Seconds(Clock::now() - start);
  const long rssAfter = ResidentKiB(relayPid);
  std::printf(
      "allocations: %zu held; %zu credential exchanges in %.1f s (%.0f/s), allocated in "
      "%.1f s\n",
      allocationCount, allocationCount, exchangeSeconds, allocationCount / exchangeSeconds,
      allocateSeconds);
  std::printf(
      "relay memory: %ld KiB before, %ld KiB with them: %.1f KiB per allocation (resident; "
      "socket buffers are the kernel's)\n",
      rssBefore, rssAfter,
      static_cast<double>(rssAfter - rssBefore) / static_cast<double>(allocationCount));

  // Forwarding pairs: the owner makes a peer socket its active destination.
  std::vector<Allocation> pairs;
  std::vector<platform::NativeSocket> peerSockets;
  for (size_t i = 0; i < pairCount; ++i) {
    Allocation& a = allocations[i];
    a.peer = LoopbackSocket();
    const Address peer = LocalAddress(a.peer);
    uint8_t request[wire::kMaxMessageSize];
    const size_t length =
        wire::BuildSetActiveDestinationRequest("81", a.user.c_str(), peer.net, peer.port, request);
    if (!Ask(a.owner.Get(), a.relayed, request, length, answer.get()) ||
        answer->type != wire::kSetActiveDestinationResponse) {
      std::printf("set-active-destination %zu refused\n", i);
      kill(forwarder, SIGKILL);
      return 1;
    }
    peerSockets.push_back(a.peer.Get());
  }
  // The pairs' owners send; Blast only needs them as senders.
  std::vector<Allocation> senders(pairCount);
  for (size_t i = 0; i < pairCount; ++i) {
    senders[i].owner = platform::Socket(dup(allocations[i].owner.Get()));
    senders[i].relayed = allocations[i].relayed;
  }

  Refresher refresher(allocations);

  // 2. Forwarding, the relay and the minimal forwarder in turn, fed the same way.
  std::printf("%-30s %14s %14s %8s %14s  %s\n", "forwarding", "sent/s", "arrived/s", "CPU",
              "CPU us/datagram", "per thread");
  double relayRate = 0, forwarderRate = 0;
  // The machine is shared: each side's best of three rounds stands for it.
  for (int round = 0; round < 3; ++round) {
    for (int which = 0; which < 2; ++which) {
      const bool throughRelay = which == 0;
      std::vector<platform::NativeSocket> receivers =
          throughRelay ? peerSockets : std::vector<platform::NativeSocket>{sink.Get()};
      const int pid = throughRelay ? relayPid : forwarder;
      Receiver receiver(receivers);
      const double cpuBefore = CpuSeconds(pid);
      const auto threadsBefore = ThreadCpuSeconds(pid);
      const Clock::time_point t0 = Clock::now();
      const long sent = throughRelay
                            ? Blast(
                                  senders, [&](size_t i) { return senders[i].relayed; }, seconds, 0)
                            : Blast(
                                  senders, [&](size_t) { return forwarderAddress; }, seconds, 0);
      // Only what arrived while the senders sent: queues that fill meanwhile drain afterwards.
      const long arrived = receiver.Count();
      const double elapsed = Seconds(Clock::now() - t0);
      const double cpu = CpuSeconds(pid) - cpuBefore;
      const std::string shares = ThreadShares(threadsBefore, ThreadCpuSeconds(pid), elapsed);
      const double rate = static_cast<double>(arrived) / elapsed;
      std::printf("%-30s %14.0f %14.0f %7.0f%% %14.2f  %s\n",
                  throughRelay ? "relay (pairs)" : "minimal forwarder (1 socket)",
                  static_cast<double>(sent) / elapsed, rate, 100.0 * cpu / elapsed,
                  arrived > 0 ? cpu * 1e6 / static_cast<double>(arrived) : 0.0, shares.c_str());
      std::fflush(stdout);
      receiver.WaitQuiet();
      double& best = throughRelay ? relayRate : forwarderRate;
      best = std::max(best, rate);
    }
  }
  std::printf("best of three: relay %.0f/s, minimal forwarder %.0f/s, ratio %.2f\n", relayRate,
              forwarderRate, forwarderRate > 0 ? relayRate / forwarderRate : 0.0);

  // 3. Soak.
  if (soak > 0) {
    std::printf("soak: %.0f s, %ld datagrams/s through the pairs, refreshes every %d s\n", soak,
                soakRate, kRefreshPeriodMs / 1000);
    Receiver receiver(peerSockets);
    std::atomic<bool> stop{false};
    long sent = 0;
    std::thread traffic([&] {
      sent = Blast(
          senders, [&](size_t i) { return senders[i].relayed; }, soak, soakRate, &stop);
    });
    const Clock::time_point t0 = Clock::now();
    long minRss = rssAfter, maxRss = rssAfter;
    for (int sample = 1; Seconds(Clock::now() - t0) < soak; ++sample) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (sample % 30 != 0) continue;
      const long rss = ResidentKiB(relayPid);
      minRss = std::min(minRss, rss);
      maxRss = std::max(maxRss, rss);
      std::printf("  %4d s: relay %ld KiB, refreshes answered %ld, lost %ld, arrived %ld\n", sample,
                  rss, refresher.Answered(), refresher.Lost(), receiver.Count());
      std::fflush(stdout);
    }
    stop.store(true);
    traffic.join();
    std::printf(
        "soak: relay memory %ld..%ld KiB; refreshes answered %ld, lost %ld; datagrams "
        "sent %ld, arrived %ld\n",
        minRss, maxRss, refresher.Answered(), refresher.Lost(), sent, receiver.Count());
  }
  std::printf("refreshes: %ld answered, %ld lost\n", refresher.Answered(), refresher.Lost());
  kill(forwarder, SIGKILL);
  waitpid(forwarder, nullptr, 0);
  return refresher.Lost() == 0 ? 0 : 3;
}
