// A bad network link in user space, for kernels without the netem queueing discipline: each
// link is a pair of TUN devices in two network namespaces (made beforehand, e.g. by natlab.sh
// up-pair ... tun), and this program carries the IP packets between them, dropping, delaying,
// reordering (by the delay's jitter) and duplicating them. Seeded and bounded: the same seed gives
// the same decisions for the same packets, and at most --limit packets wait at once.
//
//   impaired_link [--seed N] [--limit N] {[--loss P] [--duplicate P] [--delay-ms D]
//                 [--jitter-ms J] --link NS:DEV=NS:DEV}...
//
// Each link takes the impairment given before it (a later link starts from the one before, so
// "--loss 0 --delay-ms 0 --jitter-ms 0 --duplicate 0" makes a clean one). P are probabilities
// (0..1), applied per packet and direction; the delay is D ± J ms, uniformly.
// Prints "ready" once every device is attached, and on SIGTERM or SIGINT the counts
// ("stopped forwarded=N dropped=N duplicated=N overflowed=N") before it ends. Needs root.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Impairment {
  double loss = 0;
  double duplicate = 0;
  int delayMs = 0;
  int jitterMs = 0;
  bool Valid() const {
    return loss >= 0 && loss <= 1 && duplicate >= 0 && duplicate <= 1 && delayMs >= 0 &&
           jitterMs >= 0 && jitterMs <= delayMs;
  }
};

struct Options {
  std::vector<std::string> links;
  std::vector<Impairment> impairments;  // one per link
  uint64_t seed = 1;
  size_t limit = 4096;
};

struct Packet {
  Clock::time_point due;
  uint64_t order;  // ties keep arrival order
  int out;
  std::vector<uint8_t> bytes;
  bool operator>(const Packet& other) const {
    return due != other.due ? due > other.due : order > other.order;
  }
};

// Opens the TUN device `device` of namespace `ns` (the calling thread enters the namespace).
int AttachTun(const std::string& ns, const std::string& device) {
  const std::string path = "/var/run/netns/" + ns;
  const int nsFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "impaired_link: cannot enter %s: %s\n", ns.c_str(), std::strerror(errno));
    if (nsFd >= 0) close(nsFd);
    return -1;
  }
  close(nsFd);
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "impaired_link: /dev/net/tun: %s\n", std::strerror(errno));
    return -1;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    std::fprintf(stderr, "impaired_link: %s in %s: %s\n", device.c_str(), ns.c_str(),
                 std::strerror(errno));
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool ParseEnd(const std::string& text, std::string* ns, std::string* device) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  *ns = text.substr(0, colon);
  *device = text.substr(colon + 1);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  Impairment current;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (key == "--link") {
      if (!current.Valid()) return false;
      o->links.push_back(value);
      o->impairments.push_back(current);
    } else if (key == "--seed") {
      o->seed = std::strtoull(value, nullptr, 10);
    } else if (key == "--loss") {
      current.loss = std::strtod(value, nullptr);
    } else if (key == "--duplicate") {
      current.duplicate = std::strtod(value, nullptr);
    } else if (key == "--delay-ms") {
      current.delayMs = std::atoi(value);
    } else if (key == "--jitter-ms") {
      current.jitterMs = std::atoi(value);
    } else if (key == "--limit") {
      o->limit = static_cast<size_t>(std::strtoul(value, nullptr, 10));
    } else {
      return false;
    }
  }
  return !o->links.empty() && o->limit > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--seed N] [--limit N] {[--loss P] [--duplicate P] [--delay-ms D] "
                 "[--jitter-ms J] --link NS:DEV=NS:DEV}...\n",
                 argv[0]);
    return 2;
  }
  // Each end's packets go out of the other end of its link.
  std::vector<int> fds;
  std::vector<int> peerOf;
  std::vector<Impairment> impairmentOf;  // per device: what its packets meet on the way
  for (size_t l = 0; l < o.links.size(); ++l) {
    const std::string& link = o.links[l];
    const size_t equals = link.find('=');
    std::string nsA, devA, nsB, devB;
    if (equals == std::string::npos || !ParseEnd(link.substr(0, equals), &nsA, &devA) ||
        !ParseEnd(link.substr(equals + 1), &nsB, &devB)) {
      std::fprintf(stderr, "impaired_link: bad link %s\n", link.c_str());
      return 2;
    }
    const int a = AttachTun(nsA, devA);
    const int b = AttachTun(nsB, devB);
    if (a < 0 || b < 0) return 1;
    fds.push_back(a);
    peerOf.push_back(static_cast<int>(fds.size()));
    fds.push_back(b);
    peerOf.push_back(static_cast<int>(fds.size()) - 2);
    impairmentOf.push_back(o.impairments[l]);
    impairmentOf.push_back(o.impairments[l]);
  }
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);

  std::mt19937_64 random(o.seed);
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uniform_int_distribution<int> jitter(-1000000, 1000000);
  std::priority_queue<Packet, std::vector<Packet>, std::greater<Packet>> waiting;
  uint64_t order = 0, forwarded = 0, dropped = 0, duplicated = 0, overflowed = 0;
  std::vector<pollfd> polls(fds.size());
  std::vector<uint8_t> buffer(65536);

  while (!g_stop) {
    int timeoutMs = 100;
    if (!waiting.empty()) {
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(waiting.top().due - Clock::now());
      timeoutMs = wait.count() < 0 ? 0 : static_cast<int>(std::min<long>(wait.count() + 1, 100));
    }
    for (size_t i = 0; i < fds.size(); ++i) polls[i] = {fds[i], POLLIN, 0};
    const int ready = poll(polls.data(), polls.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) break;
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      // Everything queued on this device now, but a bounded number per turn.
      for (int n = 0; n < 256; ++n) {
        const ssize_t got = read(fds[i], buffer.data(), buffer.size());
        if (got <= 0) break;
        // The decisions are drawn in the same order for every packet, so that a seed replays.
        const Impairment& m = impairmentOf[i];
        const bool lose = chance(random) < m.loss;
        const bool twice = chance(random) < m.duplicate;
        const int delays[2] = {m.delayMs + jitter(random) % (m.jitterMs + 1),
                               m.delayMs + jitter(random) % (m.jitterMs + 1)};
        if (lose) {
          ++dropped;
          continue;
        }
        for (int copy = 0; copy < (twice ? 2 : 1); ++copy) {
          if (waiting.size() >= o.limit) {
            ++overflowed;
            continue;
          }
          waiting.push(Packet{Clock::now() + std::chrono::milliseconds(delays[copy]), order++,
                              fds[peerOf[i]],
                              std::vector<uint8_t>(buffer.begin(), buffer.begin() + got)});
        }
        duplicated += twice ? 1 : 0;
      }
    }
    const auto now = Clock::now();
    while (!waiting.empty() && waiting.top().due <= now) {
      const Packet& p = waiting.top();
      if (write(p.out, p.bytes.data(), p.bytes.size()) > 0) ++forwarded;
      waiting.pop();
    }
  }
  std::printf("stopped forwarded=%llu dropped=%llu duplicated=%llu overflowed=%llu\n",
              static_cast<unsigned long long>(forwarded), static_cast<unsigned long long>(dropped),
              static_cast<unsigned long long>(duplicated),
              static_cast<unsigned long long>(overflowed));
  std::fflush(stdout);
  for (int fd : fds) close(fd);
  return 0;
}
