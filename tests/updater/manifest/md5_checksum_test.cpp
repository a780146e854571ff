/*
 * Checks CMD5Checksum's lowercase hex MD5 digests against known results, reading the same bytes
 * from files written into a TempFolder and straight from memory. Further cases cover lengths
 * around the reader's piece and stretch sizes, a file another handle is still writing, a handle
 * already moved past the start, and files that cannot be opened or read, where DigestFile must
 * return false and empty its output.
 */
#include "updater/manifest/md5_checksum.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_folder.h"

namespace {

// Creates or truncates the file with no sharing, writes all of the content in one call and closes
// it, so the digest later opens a complete file; the path is returned so the call can be nested
// inside Digest.
std::wstring WriteTestFile(const std::wstring& path, const std::string& content) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  DWORD written = 0;
  WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(h);
  return path;
}

// Uses the path-based entry point and fails the test if it reports an error, so callers only
// compare text.
std::wstring Digest(const std::wstring& path) {
  std::wstring digest;
  EXPECT_TRUE(CMD5Checksum::DigestFile(path, digest));
  return digest;
}

// RFC 1321, appendix A.5.
TEST(MD5, RfcTestSuiteFromFiles) {
  testsupport::TempFolder dir;
  struct Case {
    const char* input;
    const wchar_t* digest;
  } cases[] = {
      {"", L"d41d8cd98f00b204e9800998ecf8427e"},
      {"a", L"0cc175b9c0f1b6a831c399e269772661"},
      {"abc", L"900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", L"f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", L"c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       L"d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       L"57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Each case gets its own file, rfc0, rfc1 and so on, so no case reads bytes left by another.
  int i = 0;
  for (const Case& c : cases) {
    std::wstring path = WriteTestFile(dir.Path(L"rfc" + std::to_wstring(i++)), c.input);
    EXPECT_EQ(c.digest, Digest(path)) << c.input;
    // The in-memory digest must equal the file digest for every case, including the empty input of
    // length 0.
    EXPECT_EQ(c.digest, CMD5Checksum::DigestBuffer(c.input, strlen(c.input))) << c.input;
  }
}

// Digests computed with md5sum for: 1024 x 'a', 1025 x 'a', and bytes 0..255 repeated 1025 times
// (crossing the 64 KiB read stretch and the 1024-byte piece size at odd offsets).
TEST(MD5, PieceAndBlockBoundaries) {
  testsupport::TempFolder dir;
  EXPECT_EQ(L"c9a34cfc85d982698c6ac89f76071abd",
            Digest(WriteTestFile(dir.Path(L"1024"), std::string(1024, 'a'))));
  EXPECT_EQ(L"ae187e1febee2a150b64849c32d566ca",
            Digest(WriteTestFile(dir.Path(L"1025"), std::string(1025, 'a'))));
  std::string pattern;
  for (int r = 0; r < 1025; ++r)
    for (int b = 0; b < 256; ++b) pattern += static_cast<char>(b);
  EXPECT_EQ(L"0ef437c8e1d11c09fa7dd86411d98b01",
            Digest(WriteTestFile(dir.Path(L"pattern"), pattern)));
}

TEST(MD5, FileHeldOpenForWritingByAnotherHandle) {
  testsupport::TempFolder dir;
  std::wstring path = dir.Path(L"busy.bin");
  HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, writer);
  DWORD written = 0;
  WriteFile(writer, "abc", 3, &written, nullptr);
  // The writer shares read and write access, so DigestFile can open the file while that handle is
  // still open, and it must see the three bytes already written.
  EXPECT_EQ(L"900150983cd24fb0d6963f7d28e17f72", Digest(path));
  CloseHandle(writer);
}

TEST(MD5, OpenFileFromCurrentPosition) {
  testsupport::TempFolder dir;
  std::wstring path = WriteTestFile(dir.Path(L"pos.bin"), "xxabc");
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // Skips the two leading x bytes; the expected digest is that of abc, so DigestOpenFile reads
  // from the handle's current position and does not rewind.
  SetFilePointer(h, 2, nullptr, FILE_BEGIN);
  std::wstring digest;
  EXPECT_TRUE(CMD5Checksum::DigestOpenFile(h, digest));
  EXPECT_EQ(L"900150983cd24fb0d6963f7d28e17f72", digest);
  CloseHandle(h);
}

TEST(MD5, MissingOrUnreadableFileIsAFailedResult) {
  testsupport::TempFolder dir;
  std::wstring digest = L"stale";
  EXPECT_FALSE(CMD5Checksum::DigestFile(dir.Path(L"absent"), digest));
  EXPECT_EQ(L"", digest);
  std::wstring path = WriteTestFile(dir.Path(L"locked"), "abc");
  // Share mode 0 denies every other opener, so the DigestFile call below cannot open the file and
  // must return false.
  HANDLE exclusive = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, exclusive);
  EXPECT_FALSE(CMD5Checksum::DigestFile(path, digest));
  CloseHandle(exclusive);
  // A handle opened without read access cannot be digested.
  HANDLE writeOnly =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_FALSE(CMD5Checksum::DigestOpenFile(writeOnly, digest));
  CloseHandle(writeOnly);
}

}  // namespace
