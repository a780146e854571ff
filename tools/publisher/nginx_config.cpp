/*
 * Builds the nginx configuration texts of a release. http.conf defines $velmora_answer as the
 * service answer; when staged, it splits clients by address between the new and the previous
 * release. server.conf serves the release folder and returns that variable for the update POST.
 * The XML answer is composed with a one-byte placeholder for the server address, quoted for nginx,
 * and only then has the placeholder replaced by nginx variables, so their "$" is never escaped.
 * Quoted relies on NginxRefusal and IsRolloutShare having checked the texts and share first.
 */
#include "tools/publisher/nginx_config.h"

#include <cctype>

#include "tools/common/xml_text.h"

namespace publisher {

namespace {

const char kServerMarker[] = "{server}";
// What "{server}" becomes in nginx: the address the client asked, as the update server gives
// its own. $host is the Host header without its port (nginx checks it), else the server name.
const char kNginxServer[] = "${scheme}://${host}:${server_port}";

// `text` inside double quotes in nginx's configuration, with the line ends as escapes. NginxRefusal
// has kept out what cannot stand there.
std::string Quoted(const std::string& text) {
  // Backslash and double quote get a backslash, and CR and LF become the escapes \r and \n; so the
  // answer's CRLF line ends stay inside one quoted string, and a"b becomes "a\"b".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      (out += '\\') += c;
    else if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

std::string Replaced(std::string text, const std::string& marker, const std::string& by) {
  // Each search resumes after the inserted text, so a replacement that itself contains the marker
  // is not rescanned.
  for (size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + by.size()))
    text.replace(at, marker.size(), by);
  return text;
}

// The answer as an nginx string: "{server}" becomes nginx's variables after the escaping, so
// their "$" stays theirs.
std::string NginxAnswer(const NginxRelease& release) {
  // A control byte passes through Quoted unchanged and NginxRefusal keeps it out of every input,
  // so every occurrence found comes from "{server}".
  const std::string placeholder = "\x01";
  return Replaced(Quoted(ComposeServiceAnswer(release, placeholder)), placeholder, kNginxServer);
}

}  // namespace

std::string NginxRefusal(const std::string& text) {
  // The first offending byte decides the message; an empty text passes. Bytes of 0x80 and above,
  // as in UTF-8, are allowed.
  for (unsigned char c : text) {
    if (c == '$') return "\"$\" would start a variable in nginx's configuration";
    if (c < 0x20 || c == 0x7F) return "control characters cannot go into nginx's configuration";
  }
  return std::string();
}

bool IsRolloutShare(const std::string& share) {
  // Counts digits before and after the point; a second point is rejected like any other non-digit.
  // For example "12.5" passes (2 and 1 digits), while "100", "5.", ".5" and "" fail.
  size_t digits = 0, decimals = 0;
  bool point = false;
  for (char c : share) {
    if (c == '.' && !point) {
      point = true;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      (point ? decimals : digits)++;
    } else {
      return false;
    }
  }
  if (digits == 0 || digits > 2 || decimals > 2 || (point && decimals == 0)) return false;
  // Any character other than '0' or '.' is a nonzero digit, so "0.00" fails here although its form
  // passed.
  return share.find_first_not_of("0.") != std::string::npos;  // more than 0; below 100 by digits
}

std::string ComposeServiceAnswer(const NginxRelease& release, const std::string& serverUrl) {
  // "{server}" is replaced before XML escaping, so the server address is escaped along with the
  // rest of the URL.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<win-client-update>\r\n  <ver>" +
         tools::EscapedXml(release.version) + "</ver>\r\n  <download-url>" +
         tools::EscapedXml(Replaced(release.downloadUrl, kServerMarker, serverUrl)) +
         "</download-url>\r\n</win-client-update>\r\n";
}

std::string ComposeNginxHttp(const NginxRelease& release, const NginxRollout& rollout) {
  std::string text = "# Velmora update service: the service answer of release " + release.version +
                     (rollout.staged() ? ",\n# for " + rollout.share +
                                             "% of the clients by address; the others get " +
                                             rollout.previous.version
                                       : std::string()) +
                     ".\n"
                     "# Written by the publisher. Include it in nginx's http block, and "
                     "server.conf beside it\n# in the update service's server block.\n";
  // A map with only a default entry gives $velmora_answer the single answer whatever the request
  // method.
  if (!rollout.staged()) {
    return text + "map $request_method $velmora_answer {\n  default " + NginxAnswer(release) +
           ";\n}\n";
  }
  // By the client's address alone: a client keeps its answer from check to check, and a grown
  // share keeps every client that had the new release already.
  return text + "split_clients \"${remote_addr}\" $velmora_release {\n  " + rollout.share +
         "% new;\n  * previous;\n}\nmap $velmora_release $velmora_answer {\n  new " +
         NginxAnswer(release) + ";\n  default " + NginxAnswer(rollout.previous) + ";\n}\n";
}

std::string ComposeNginxServer(const NginxRelease& release, const std::string& root) {
  // Only POST reaches the answer, with 405 for other methods. Only top-level files, manifests and
  // patch/ are served; ".partial" files, service.conf, file lists and everything else get 404. The
  // root is quoted, so its backslashes are doubled.
  return "# Velmora update service, release " + release.version +
         ": the release folder's files and the service answer.\n"
         "# Written by the publisher. Include it in the update service's server block (listen,\n"
         "# server_name, TLS and logs are the deployment's), and http.conf beside it in the http\n"
         "# block.\n"
         "root " +
         Quoted(root) +
         ";\n"
         "autoindex off;\n"
         "# The updater checks every file's length and digest: the bytes as they lie, whole.\n"
         "gzip off;\n"
         "default_type application/octet-stream;\n"
         "\n"
         "location = /client/dud/version/update {\n"
         "  if ($request_method != POST) {\n"
         "    return 405;\n"
         "  }\n"
         "  default_type text/xml;\n"
         "  return 200 $velmora_answer;\n"
         "}\n"
         "# The publisher's own bookkeeping and half-written files are not part of the release.\n"
         "location ~ \"\\.partial$\" {\n"
         "  return 404;\n"
         "}\n"
         "location = /service.conf {\n"
         "  return 404;\n"
         "}\n"
         "location ~ \"^/files-[^/]*\\.txt$\" {\n"
         "  return 404;\n"
         "}\n"
         "# Manifests: small, and fetched by every check. Each goes out in one write with its\n"
         "# headers (sendfile would send the headers and the file as two segments), and their\n"
         "# descriptors stay open: a release switch reloads nginx, and a manifest replaced in place\n"
         "# is seen within 5 s.\n"
         "location ~ \"^/win-client-update[^/]*\\.xml$\" {\n"
         "  sendfile off;\n"
         "  open_file_cache max=64 inactive=60s;\n"
         "  open_file_cache_valid 5s;\n"
         "  try_files $uri =404;\n"
         "}\n"
         "# Packages at the top, patch files below patch/; no folder is listed.\n"
         "location ~ \"^/[^/]+$\" {\n"
         "  try_files $uri =404;\n"
         "}\n"
         "location /patch/ {\n"
         "  try_files $uri =404;\n"
         "}\n"
         "location / {\n"
         "  return 404;\n"
         "}\n";
}

std::string NginxFolderName(const NginxRelease& release, const NginxRollout& rollout) {
  // For example version "1.2.3" with share "12.5" gives "1.2.3-stage-12.5"; unstaged it is just
  // "1.2.3".
  return rollout.staged() ? release.version + "-stage-" + rollout.share : release.version;
}

}  // namespace publisher
