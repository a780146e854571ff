// DBDriver.dll, loaded as the updater loads it, reads a database encrypted by the sqlcipher
// command with the client's key, and refuses it with any other key.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/host_path.h"

namespace {

using Open16 = int(__cdecl*)(const void*, void**);
using Key = int(__cdecl*)(void*, const void*, int);
using Prepare16 = int(__cdecl*)(void*, const void*, int, void**, const void**);
using Step = int(__cdecl*)(void*);
using Text16 = const void*(__cdecl*)(void*, int);
using Finalize = int(__cdecl*)(void*);
using Close = int(__cdecl*)(void*);

struct Driver {
  HMODULE module = LoadLibraryW(testsupport::HostPath(DBDRIVER_DLL).c_str());
  ~Driver() {
    if (module) FreeLibrary(module);
  }
  template <typename F>
  F Get(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  }
};

// Returns the strval of id 2, or "" when the statement fails.
std::wstring ReadLanguage(Driver& d, const char* key) {
  void* db = nullptr;
  std::wstring path = testsupport::HostPath(FIXTURE_DB);
  EXPECT_EQ(0, d.Get<Open16>("sqlite3_open16")(path.c_str(), &db));
  EXPECT_EQ(0, d.Get<Key>("sqlite3_key")(db, key, static_cast<int>(strlen(key))));
  void* stmt = nullptr;
  std::wstring value;
  if (d.Get<Prepare16>("sqlite3_prepare16")(
          db, L"select strval from general_config where id = 2", -1, &stmt, nullptr) == 0) {
    if (d.Get<Step>("sqlite3_step")(stmt) == 100) {
      value = static_cast<const wchar_t*>(d.Get<Text16>("sqlite3_column_text16")(stmt, 0));
    }
    d.Get<Finalize>("sqlite3_finalize")(stmt);
  }
  EXPECT_EQ(0, d.Get<Close>("sqlite3_close")(db));
  return value;
}

TEST(DBDriver, ReadsRowOfDatabaseEncryptedWithClientKey) {
  Driver d;
  ASSERT_NE(nullptr, d.module);
  EXPECT_EQ(L"cht", ReadLanguage(d, "3479_ouisby_bdqbyyp_6001"));
}

TEST(DBDriver, WrongKeyReadsNothing) {
  Driver d;
  ASSERT_NE(nullptr, d.module);
  EXPECT_EQ(L"", ReadLanguage(d, "3479_ouisby_bdqbyyp_6002"));
}

}  // namespace
