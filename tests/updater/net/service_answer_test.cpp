// ParseServiceAnswer through the real MXP_ layer over MSXML under Wine.
#include "updater/net/service_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

// Each row is checked as follows: version and url only when status is 3, and version only when it
// is non-null.
struct AnswerCase {
  const char* name;
  std::wstring text;
  int32_t status;
  const wchar_t* version;
  const wchar_t* url;
};

TEST(ParseServiceAnswerTest, Table) {
  const std::wstring decl = L"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  // Rows with status 2 leave their version and url columns unchecked. The 128-nines row fails and
  // the 127-nines row succeeds, so the longest accepted version is 127 characters; that row passes
  // nullptr, so only its status is compared.
  const AnswerCase cases[] = {
      {"full answer", decl + L"<win-client-update><ver>2.1.2</ver><download-url>http://h/d/"
                             L"</download-url></win-client-update>",
       3, L"2.1.2", L"http://h/d/"},
      {"root result without download-url", L"<result>\n  <ver>1.5.0</ver>\n</result>", 3,
       L"1.5.0", L""},
      {"root in another case", L"<Win-Client-Update><ver>1.5.0</ver></Win-Client-Update>", 2, L"",
       L""},
      {"ver in another case", L"<result><Ver>1.5.0</Ver></result>", 2, L"", L""},
      {"no ver", L"<result><download-url>x</download-url></result>", 2, L"", L""},
      {"empty ver", L"<result><ver></ver></result>", 2, L"", L""},
      {"empty download-url", L"<result><ver>1.0.0</ver><download-url/></result>", 2, L"1.0.0",
       L""},
      {"not well-formed", L"<result><ver>1.0.0</ver>", 2, L"", L""},
      {"not XML at all", L"404 Not Found", 2, L"", L""},
      {"comment before the root", L"<!-- c --><result><ver>4.0.0</ver></result>", 3, L"4.0.0",
       L""},
      {"ver too long for the record", L"<result><ver>" + std::wstring(128, L'9') + L"</ver></result>",
       2, L"", L""},
      {"ver of the longest length", L"<result><ver>" + std::wstring(127, L'9') + L"</ver></result>",
       3, nullptr, L""},
      // The version becomes part of a file name: only digits and dots are a version.
      {"ver climbing out of the folder", L"<result><ver>/../../../x</ver></result>", 2, L"", L""},
      {"ver with backslashes", L"<result><ver>..\\..\\x</ver></result>", 2, L"", L""},
      {"ver with a drive", L"<result><ver>C:x</ver></result>", 2, L"", L""},
      {"ver with a blank inside", L"<result><ver>2.1 .2</ver></result>", 2, L"", L""},
      {"ver with letters", L"<result><ver>2.1.2-beta</ver></result>", 2, L"", L""},
      {"ver with percent escapes", L"<result><ver>%2e%2e%2fx</ver></result>", 2, L"", L""},
      {"ver of digits and dots only", L"<result><ver>10.0.12</ver></result>", 3, L"10.0.12", L""},
      {"download-url too long for the record",
       L"<result><ver>1.0.0</ver><download-url>" + std::wstring(1024, L'u') +
           L"</download-url></result>",
       2, L"1.0.0", L""},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceAnswer answer = {};
    // Each row parses into a fresh zeroed record, so nothing left over from one row can satisfy
    // the next.
    ParseServiceAnswer(c.text, answer);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 3 && c.version) EXPECT_STREQ(answer.version, c.version);
    if (c.status == 3) EXPECT_STREQ(answer.downloadUrl, c.url);
  }
}

// The query parses on its own thread.
TEST(ParseServiceAnswerTest, OnAnotherThread) {
  ServiceAnswer answer = {};
  // The join completes before the checks, so the thread's writes to answer are ordered before the
  // reads below.
  std::thread([&] { ParseServiceAnswer(L"<result><ver>1.2.3</ver></result>", answer); }).join();
  EXPECT_EQ(answer.status, 3);
  EXPECT_STREQ(answer.version, L"1.2.3");
}

}  // namespace
