// The reference credential server under load, native, in one run (a program, not a test): TLS
// credential exchanges per second, each exactly as the library makes it (connect, handshake,
// shared-secret request, answer), from N concurrent clients, against the credential server and
// against a minimal TLS server on the same certificate (a thread per connection, blocking, no
// bounds, nothing but the answer), with the latency of one exchange, the threads each server
// held and its CPU time per exchange.
//   credential_bench --server IP:PORT --server-pid PID --cert FILE --key FILE [--clients N]
//                    [--seconds S]
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/socket.h"
#include "p2p/traversal/credential.h"
#include "p2p/wire/message.h"

namespace {

namespace wire = p2p::wire;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kLoopback = 0x0100007f;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the kernel's thread count for the process from the "Threads:" line of its status file;
// atoi skips the tab after the colon, and -1 comes back when the file cannot be opened or has no
// such line.
int Threads(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[256];
  int threads = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Threads:", 8) == 0) threads = std::atoi(line + 8);
  }
  std::fclose(f);
  return threads;
}

// The baseline, in a process of its own: a thread per connection, blocking TLS, the answer.
void ServeMinimal(int listener, SSL_CTX* context) {
  // Accepts for as long as the process lives; a failed accept is simply retried, and each
  // connection gets a detached thread that owns its descriptor.
  for (;;) {
    int client = accept(listener, nullptr, nullptr);
    if (client < 0) continue;
    std::thread([client, context] {
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, client);
      uint8_t request[4096];
      int n;
      // n is set only after a completed handshake, and only one read is made, so the request must
      // arrive whole in at most 4096 bytes or no answer is sent.
      if (SSL_accept(ssl) == 1 && (n = SSL_read(ssl, request, sizeof request)) > 0) {
        std::unique_ptr<wire::Message> m(new wire::Message);
        if (wire::ParseMessage(request, static_cast<size_t>(n), m.get())) {
          uint8_t answer[wire::kMaxMessageSize];
          // The answer echoes the request's kind and transaction id as a shared-secret response
          // with no attributes.
          size_t length = wire::BuildMessage(m->kind, wire::kSharedSecretResponse, m->transactionId,
                                             nullptr, 0, answer, sizeof answer);
          SSL_write(ssl, answer, static_cast<int>(length));
        }
      }
      // Runs whether or not the exchange succeeded, so each connection's SSL object and socket are
      // released before its thread ends.
      SSL_shutdown(ssl);
      SSL_free(ssl);
      close(client);
    }).detach();
  }
}

// Binds to port 0 so the kernel picks a free port, and reads it back into *port before forking so
// the parent knows where to connect; returns -1 if the listener cannot be set up, and only the
// parent returns.
pid_t StartMinimal(const char* cert, const char* key, uint16_t* port) {
  platform::Socket listener = platform::OpenTcpSocket();
  platform::SetReuseAddress(listener.Get());
  if (!platform::BindIpv4(listener.Get(), kLoopback, 0) ||
      !platform::LocalEndpoint(listener.Get(), nullptr, port) ||
      listen(listener.Get(), SOMAXCONN) != 0) {
    return -1;
  }
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child is killed when the bench exits, so no minimal server is left running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A write to a client that has already gone would otherwise raise SIGPIPE and end the whole
  // server.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context || SSL_CTX_use_certificate_chain_file(context, cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key, SSL_FILETYPE_PEM) != 1) {
    _exit(1);
  }
  ServeMinimal(listener.Get(), context);
  _exit(0);
}

// Sums user and system CPU of all the process's threads; it scans from the last ')' because the
// command name may hold spaces or parentheses, skips the state and fields 4 to 13, and converts
// ticks, e.g. 250 ticks at 100 per second give 2.5 s; 0 on any failure.
double CpuSeconds(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char text[1024] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  const char* fields = std::strrchr(text, ')');
  unsigned long long utime = 0, stime = 0;
  if (!fields || std::sscanf(fields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                             &utime, &stime) != 2) {
    return 0;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Result {
  long done = 0;
  long failed = 0;
  double seconds = 0;
  double p50 = 0, p99 = 0;
  int maxThreads = 0;
  double cpuSeconds = 0;
};

// Runs `clients` threads, each repeating whole exchanges until stopped; latencies are kept in
// milliseconds per thread and pooled under the mutex only once, when the thread ends.
Result Load(const std::string& ip, uint16_t port, int clients, double seconds, int pid) {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<double> latencies;
  Result r;
  std::vector<std::thread> threads;
  const double cpuBefore = CpuSeconds(pid);
  const Clock::time_point start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      long failed = 0;
      while (!stop.load()) {
        char user[p2p::traversal::kCredentialTextSize] = {};
        char pass[p2p::traversal::kCredentialTextSize] = {};
        const Clock::time_point t0 = Clock::now();
        // Passing &stop lets an exchange in flight be abandoned once the run ends; a failure seen
        // after that is not counted, since it may only have been cut short.
        if (p2p::traversal::ExchangeCredentials(ip.c_str(), port, 2, "127.0.0.1", &stop, user,
                                                pass) ==
            p2p::traversal::CredentialResult::kAccepted) {
          mine.push_back(Seconds(Clock::now() - t0) * 1000);
        } else if (!stop.load()) {
          ++failed;
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      r.failed += failed;
    });
  }
  // The thread count is sampled every 100 ms, so maxThreads is the highest value seen at those
  // instants.
  while (Seconds(Clock::now() - start) < seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r.maxThreads = std::max(r.maxThreads, Threads(pid));
  }
  // Exchanges finished after this point are not counted.
  r.seconds = Seconds(Clock::now() - start);
  // CPU is read before stop is set, so the threads winding down do not add to it.
  r.cpuSeconds = CpuSeconds(pid) - cpuBefore;
  stop.store(true);
  for (auto& t : threads) t.join();
  std::sort(latencies.begin(), latencies.end());
  r.done = static_cast<long>(latencies.size());
  if (!latencies.empty()) {
    // With 1000 latencies, p50 is element 500 and p99 element 990 of the sorted list.
    r.p50 = latencies[latencies.size() / 2];
    r.p99 = latencies[latencies.size() * 99 / 100];
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  int serverPid = 0, clients = 50;
  double seconds = 10;
  const char* cert = nullptr;
  const char* key = nullptr;
  // Options are read as flag-value pairs; unknown flags and a trailing flag without a value are
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--server") server = argv[i + 1];
    if (a == "--server-pid") serverPid = std::atoi(argv[i + 1]);
    if (a == "--clients") clients = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    if (a == "--cert") cert = argv[i + 1];
    if (a == "--key") key = argv[i + 1];
  }
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos || serverPid <= 0 || !cert || !key || clients <= 0) {
    std::fprintf(stderr,
                 "usage: %s --server IP:PORT --server-pid PID --cert FILE --key FILE "
                 "[--clients N] [--seconds S]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  uint16_t minimalPort = 0;
  // The minimal server is forked before any client thread exists.
  const pid_t minimal = StartMinimal(cert, key, &minimalPort);
  if (minimal < 0) return 1;
  const std::string ip = server.substr(0, colon);
  // The port is atoi of the text after the last colon, truncated to 16 bits.
  const uint16_t port = static_cast<uint16_t>(std::atoi(server.c_str() + colon + 1));

  std::printf("%-30s %12s %8s %9s %9s %12s %14s\n", "TLS credential exchanges", "per second",
              "failed", "p50 ms", "p99 ms", "max threads", "server CPU ms");
  double best[2] = {0, 0};
  // The machine is shared: each side's best of three rounds stands for it.
  for (int round = 0; round < 3; ++round) {
    for (int which = 0; which < 2; ++which) {
      const bool reference = which == 0;
      Result r = reference ? Load(ip, port, clients, seconds, serverPid)
                           : Load("127.0.0.1", minimalPort, clients, seconds, minimal);
      // Accepted exchanges divided by the measured wall time of the run.
      const double rate = static_cast<double>(r.done) / r.seconds;
      std::printf("%-30s %12.0f %8ld %9.2f %9.2f %12d %14.3f\n",
                  reference ? "credential_server" : "minimal (thread/connection)", rate, r.failed,
                  r.p50, r.p99, r.maxThreads,
                  r.done > 0 ? r.cpuSeconds * 1000 / static_cast<double>(r.done) : 0.0);
      std::fflush(stdout);
      // Each side keeps its best rate over the rounds; the final ratio is the credential server's
      // best over the minimal server's.
      best[which] = std::max(best[which], rate);
    }
  }
  std::printf(
      "best of three at %d clients: credential_server %.0f/s, minimal %.0f/s, "
      "ratio %.2f\n",
      clients, best[0], best[1], best[1] > 0 ? best[0] / best[1] : 0.0);
  // The child is killed and reaped so it leaves no zombie.
  kill(minimal, SIGKILL);
  waitpid(minimal, nullptr, 0);
  return 0;
}
