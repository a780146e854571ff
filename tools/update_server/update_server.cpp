// Reference update server: serves one release folder to the updater.
//
//   update_server --root FOLDER [--listen ADDRESS:PORT] [--prefix /PATH] [--port-file FILE]
//                 [--log FILE] [--log-headers] [--control FILE] [--fault "RULE"]...
//                 [--ver TEXT] [--download-url URL] [--answer-root NAME]
//
// POST PREFIX/client/dud/version/update with the form field action=win-client-update answers the
// XML of the update service from FOLDER/service.conf (see release_folder.h; --ver, --download-url
// and --answer-root override it). Another action gets 400. Any other POST is echoed back as
// "name=value" lines, one per form field or multipart part, so a client's body can be checked
// against a real parser. GET and HEAD serve every regular file below FOLDER with Content-Length.
//
// Port 0 picks a free port. Once listening the server prints "listening http://ADDRESS:PORT"
// and writes the port (decimal, newline) to --port-file, renamed into place so a reader never
// sees half of it. Fault switches (faults.h) come from --fault, and from the control file, which
// is read again at every request. Every request is logged to --log (request_log.h). SIGTERM or
// SIGINT stop it; it prints "stopped".
#include <httplib.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "tools/servers/server_common.h"
#include "tools/update_server/faults.h"
#include "tools/update_server/release_folder.h"
#include "tools/update_server/request_log.h"

namespace {

using update_server::FaultSet;

constexpr const char* kServicePath = "/client/dud/version/update";
constexpr const char* kServiceAction = "win-client-update";
// Enough workers that a few stalled answers never hold up the others.
constexpr size_t kWorkerThreads = 32;
constexpr size_t kPiece = 64 * 1024;

struct Options {
  std::string root;
  std::string address = "127.0.0.1";
  int port = 0;
  std::string prefix;
  std::string portFile;
  std::string logFile;
  bool logHeaders = false;
  std::string controlFile;
  std::vector<update_server::FaultRule> faults;
  std::map<std::string, std::string> answerOverrides;
};

bool ParseListen(const std::string& text, Options* options) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535) return false;
  options->address = text.substr(0, colon);
  options->port = static_cast<int>(port);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--log-headers") {
      options->logHeaders = true;
      continue;
    }
    if (!hasValue) return false;
    const std::string value = argv[++i];
    if (a == "--root") {
      options->root = value;
    } else if (a == "--listen") {
      if (!ParseListen(value, options)) return false;
    } else if (a == "--prefix") {
      options->prefix = value;
      while (!options->prefix.empty() && options->prefix.back() == '/') options->prefix.pop_back();
      if (!options->prefix.empty() && options->prefix[0] != '/') options->prefix.insert(0, "/");
    } else if (a == "--port-file") {
      options->portFile = value;
    } else if (a == "--log") {
      options->logFile = value;
    } else if (a == "--control") {
      options->controlFile = value;
    } else if (a == "--fault") {
      update_server::FaultRule rule;
      std::string error;
      if (!update_server::ParseFaultRule(value, &rule, &error)) {
        std::fprintf(stderr, "update_server: %s\n", error.empty() ? "empty rule" : error.c_str());
        return false;
      }
      options->faults.push_back(rule);
    } else if (a == "--ver") {
      options->answerOverrides["ver"] = value;
    } else if (a == "--download-url") {
      options->answerOverrides["download-url"] = value;
    } else if (a == "--answer-root") {
      options->answerOverrides["root"] = value;
    } else {
      return false;
    }
  }
  struct stat info {};
  return !options->root.empty() && stat(options->root.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Stalls end early when the server stops, so stopping never waits for a long stall.
class StopWait {
 public:
  // False when the server is stopping.
  bool Sleep(long ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_stopping = false;
};

const char* ReasonText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// The bytes of one answer: a text in memory or a file read piece by piece.
class Body {
 public:
  static std::shared_ptr<Body> FromText(std::string text) {
    auto body = std::make_shared<Body>();
    body->m_text = std::move(text);
    body->m_size = body->m_text.size();
    return body;
  }
  static std::shared_ptr<Body> FromFile(const std::string& path) {
    auto body = std::make_shared<Body>();
    body->m_file = std::fopen(path.c_str(), "rb");
    if (!body->m_file) return nullptr;
    struct stat info {};
    if (fstat(fileno(body->m_file), &info) != 0) return nullptr;
    body->m_size = static_cast<size_t>(info.st_size);
    return body;
  }
  ~Body() {
    if (m_file) std::fclose(m_file);
  }
  size_t Size() const { return m_size; }
  // Up to `count` bytes from `offset`; fewer only at the end (or on a read error).
  size_t Read(size_t offset, char* out, size_t count) {
    count = std::min(count, m_size - std::min(offset, m_size));
    if (!m_file) {
      std::memcpy(out, m_text.data() + offset, count);
      return count;
    }
    if (fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
    return std::fread(out, 1, count, m_file);
  }

 private:
  std::string m_text;
  FILE* m_file = nullptr;
  size_t m_size = 0;
};

class UpdateServer {
 public:
  UpdateServer(const Options& options) : m_options(options) {
    for (const auto& rule : options.faults) m_faults.AddFixedRule(rule);
    m_faults.SetControlFile(options.controlFile);
  }

  bool Start() {
    if (!m_options.logFile.empty() && !m_log.Open(m_options.logFile)) {
      std::fprintf(stderr, "update_server: cannot open log %s\n", m_options.logFile.c_str());
      return false;
    }
    m_server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // Headers and body leave in separate writes; without this every answer to a client that
    // keeps its connection waits for the client's delayed acknowledgement (about 40 ms).
    m_server.set_tcp_nodelay(true);
    m_server.Get(
        ".*", [this](const httplib::Request& req, httplib::Response& res) { ServeFile(req, res); });
    m_server.Post(
        ".*", [this](const httplib::Request& req, httplib::Response& res) { ServePost(req, res); });
    if (m_options.port == 0) {
      m_port = m_server.bind_to_any_port(m_options.address);
    } else if (m_server.bind_to_port(m_options.address, m_options.port)) {
      m_port = m_options.port;
    }
    if (m_port <= 0) {
      std::fprintf(stderr, "update_server: cannot bind %s:%d\n", m_options.address.c_str(),
                   m_options.port);
      return false;
    }
    m_serverUrl = "http://" + m_options.address + ":" + std::to_string(m_port);
    return WritePortFile();
  }

  void Run() {
    servers::Log("listening %s", m_serverUrl.c_str());
    m_server.listen_after_bind();
  }

  void Stop() {
    m_stopWait.Stop();
    m_server.stop();
  }

 private:
  bool WritePortFile() {
    if (m_options.portFile.empty()) return true;
    const std::string partial = m_options.portFile + ".partial";
    {
      std::ofstream out(partial, std::ios::trunc);
      out << m_port << "\n";
      if (!out) return false;
    }
    return std::rename(partial.c_str(), m_options.portFile.c_str()) == 0;
  }

  std::string LogLine(const httplib::Request& req, int status, const FaultSet& faults) {
    std::string line = req.method + " " + update_server::RequestLog::Encoded(req.target) + " " +
                       req.version + " status=" + std::to_string(status);
    if (!faults.names.empty()) {
      line += " fault=";
      for (size_t i = 0; i < faults.names.size(); ++i) line += (i ? "," : "") + faults.names[i];
    }
    auto encoded = [](const std::string& s) { return update_server::RequestLog::Encoded(s); };
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") == 0) {
      httplib::Params form;
      httplib::detail::parse_query_text(req.body, form);
      for (const auto& field : form)
        line += " form." + encoded(field.first) + "=" + encoded(field.second);
    }
    for (const auto& part : req.files) {
      line += " part." + encoded(part.first) + "=" + encoded(part.second.content);
      if (!part.second.filename.empty())
        line += " part." + encoded(part.first) + ".filename=" + encoded(part.second.filename);
    }
    if (m_options.logHeaders) {
      for (const auto& header : req.headers) {
        // The library files the connection's addresses among the headers.
        if (header.first == "LOCAL_ADDR" || header.first == "LOCAL_PORT" ||
            header.first == "REMOTE_ADDR" || header.first == "REMOTE_PORT")
          continue;
        line += " header." + encoded(header.first) + "=" + encoded(header.second);
      }
    }
    return line;
  }

  void ServeFile(const httplib::Request& req, httplib::Response& res) {
    FaultSet faults = m_faults.ForRequest(req.path);
    const std::string file = update_server::ResolveFile(
        m_options.root, faults.serveFile.empty() ? req.path : "/" + faults.serveFile);
    const int status = faults.status ? faults.status : (file.empty() ? 404 : 200);
    m_log.Write(LogLine(req, status, faults));
    std::shared_ptr<Body> body = status == 200 ? Body::FromFile(file) : nullptr;
    faults.status = status == 200 && !body ? 500 : status;
    Answer(res, faults, body ? body : Body::FromText(""), "application/octet-stream");
  }

  void ServePost(const httplib::Request& req, httplib::Response& res) {
    FaultSet faults = m_faults.ForRequest(req.path);
    std::shared_ptr<Body> body;
    std::string contentType = "text/plain";
    int status = 200;
    if (req.path == m_options.prefix + kServicePath) {
      httplib::Params form;
      httplib::detail::parse_query_text(req.body, form);
      auto action = form.find("action");
      if (action == form.end() || action->second != kServiceAction) {
        status = 400;
        body = Body::FromText("unknown action\n");
      } else {
        update_server::AnswerSettings settings =
            update_server::ReadAnswerSettings(m_options.root + "/" + update_server::kSettingsName);
        for (const auto& entry : m_options.answerOverrides)
          settings.values[entry.first] = entry.second;
        body = Body::FromText(update_server::ComposeAnswer(settings, m_serverUrl));
        contentType = "text/xml";
      }
    } else {
      std::string echo;
      httplib::Params form;
      if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") == 0)
        httplib::detail::parse_query_text(req.body, form);
      for (const auto& field : form) echo += field.first + "=" + field.second + "\n";
      for (const auto& part : req.files) echo += part.first + "=" + part.second.content + "\n";
      body = Body::FromText(echo);
    }
    if (faults.status) status = faults.status;
    m_log.Write(LogLine(req, status, faults));
    faults.status = status;
    Answer(res, faults, body, contentType);
  }

  // Sends `body` as changed by `faults`. Every answer goes through a content provider: that is
  // where cuts and stalls happen, and the library never compresses such a body.
  void Answer(httplib::Response& res, const FaultSet& faults, std::shared_ptr<Body> body,
              const std::string& contentType) {
    if (faults.stallHeadMs > 0 && !m_stopWait.Sleep(faults.stallHeadMs)) {
      res.status = 503;
      return;
    }
    res.status = faults.status ? faults.status : 200;
    if (res.status == 407) res.set_header("Proxy-Authenticate", "Basic realm=\"update\"");
    if (res.status != 200) {
      body = Body::FromText(std::to_string(res.status) + " " + ReasonText(res.status) + "\n");
    }
    if (faults.empty) body = Body::FromText("");
    const bool wrongEmpty = faults.wrongBody && body->Size() == 0;
    const size_t size = wrongEmpty ? 1 : body->Size();
    auto provider = [this, faults, body, size, wrongEmpty](size_t offset, httplib::DataSink& sink,
                                                           size_t end) {
      if (offset == 0 && faults.stallBodyMs > 0 && !m_stopWait.Sleep(faults.stallBodyMs))
        return false;
      const size_t middle = size / 2;
      char piece[kPiece];
      while (offset < end) {
        size_t want = std::min(kPiece, end - offset);
        if (faults.stallMiddleMs > 0 && offset < middle) want = std::min(want, middle - offset);
        if (faults.cutAfter >= 0 && offset + want > static_cast<size_t>(faults.cutAfter))
          want = static_cast<size_t>(faults.cutAfter) -
                 std::min(offset, static_cast<size_t>(faults.cutAfter));
        if (want == 0) return false;  // the cut: the library closes the connection
        size_t got = wrongEmpty ? (piece[0] = 'x', 1) : body->Read(offset, piece, want);
        if (got == 0) return false;
        if (faults.wrongBody)
          for (size_t i = 0; i < got; ++i) piece[i] ^= 0x5a;
        if (!sink.write(piece, got)) return false;
        offset += got;
        if (faults.stallMiddleMs > 0 && offset == middle && middle > 0 &&
            !m_stopWait.Sleep(faults.stallMiddleMs))
          return false;
      }
      return true;
    };
    if (faults.chunked || faults.noLength) {
      auto untilEnd = [provider, size](size_t offset, httplib::DataSink& sink) {
        if (!provider(offset, sink, size)) return false;
        sink.done();
        return true;
      };
      if (faults.chunked)
        res.set_chunked_content_provider(contentType, untilEnd);
      else {
        res.set_header("Connection", "close");
        res.set_content_provider(contentType, untilEnd);
      }
    } else if (size == 0) {
      // The library takes a provider of length 0 for one without a length.
      res.set_content("", contentType);
    } else {
      res.set_content_provider(size, contentType,
                               [provider, size](size_t offset, size_t, httplib::DataSink& sink) {
                                 return provider(offset, sink, size);
                               });
    }
  }

  Options m_options;
  httplib::Server m_server;
  update_server::FaultSwitches m_faults;
  update_server::RequestLog m_log;
  StopWait m_stopWait;
  int m_port = 0;
  std::string m_serverUrl;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s --root FOLDER [--listen ADDRESS:PORT] [--prefix /PATH] "
                 "[--port-file FILE] [--log FILE] [--log-headers] [--control FILE] "
                 "[--fault \"PATH FAULT [VALUE] [times=N]\"]... [--ver TEXT] "
                 "[--download-url URL] [--answer-root NAME]\n",
                 argv[0]);
    return 2;
  }
  const int stopFd = servers::InstallStopSignals();
  if (stopFd < 0) return 1;
  UpdateServer server(options);
  if (!server.Start()) return 1;
  std::thread stopper([&server, stopFd] {
    pollfd entry{stopFd, POLLIN, 0};
    while (poll(&entry, 1, -1) < 0) {
    }
    server.Stop();
  });
  server.Run();
  // listen ended by itself (it should not): wake the stopper so it can be joined.
  if (stopper.joinable()) {
    raise(SIGTERM);
    stopper.join();
  }
  servers::Log("stopped");
  return 0;
}
