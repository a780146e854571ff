// Every export of the list in p2p/api/exports.cmake, bound through the loader as a client binds
// it: on 32-bit Windows by the decorated name, the underscore-decorated name and the plain name
// (all three the same function); natively by the plain name. The list's argument bytes are held
// against the declarations in pontel.h at compile time.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "p2p/api/pontel.h"

#ifdef _WIN32
#include <windows.h>

#include "tests/support/host_path.h"
#else
#include <dlfcn.h>
#endif

namespace {

struct Export {
  const char* name;  // without the P2PA_ prefix
  int bytes;
};

constexpr Export kExports[] = {
#define PONTEL_EXPORT_ENTRY(name, bytes) {#name, bytes},
#include "pontel_exports.inc"
#undef PONTEL_EXPORT_ENTRY
};

#if defined(_WIN32) && !defined(_WIN64)
// What __stdcall puts after the '@': the argument bytes, each argument taking whole 4-byte slots.
template <typename R, typename... A>
constexpr int ArgumentBytes(R(PONTEL_CALL*)(A...)) {
  return (0 + ... + static_cast<int>((sizeof(A) + 3) / 4 * 4));
}
#define PONTEL_EXPORT_ENTRY(name, bytes)                                              \
  static_assert(ArgumentBytes(static_cast<decltype(&P2PA_##name)>(nullptr)) == bytes, \
                "P2PA_" #name ": the bytes in exports.cmake do not match pontel.h");
#include "pontel_exports.inc"
#undef PONTEL_EXPORT_ENTRY
#endif

class Module {
 public:
  Module() {
#ifdef _WIN32
    m_module = LoadLibraryW(testsupport::HostPath(PONTEL_LIBRARY_PATH).c_str());
#else
    m_module = dlopen(PONTEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~Module() {
#ifdef _WIN32
    if (m_module) FreeLibrary(m_module);
#else
    if (m_module) dlclose(m_module);
#endif
  }
  bool Loaded() const { return m_module != nullptr; }
  void* Find(const std::string& name) const {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(m_module, name.c_str()));
#else
    return dlsym(m_module, name.c_str());
#endif
  }

 private:
#ifdef _WIN32
  HMODULE m_module = nullptr;
#else
  void* m_module = nullptr;
#endif
};

TEST(PontelExportsTest, EveryExportBindsUnderEachName) {
  Module module;
  ASSERT_TRUE(module.Loaded());
  for (const Export& e : kExports) {
    SCOPED_TRACE(e.name);
    const std::string plain = std::string("P2PA_") + e.name;
    void* function = module.Find(plain);
    EXPECT_NE(function, nullptr);
#if defined(_WIN32) && !defined(_WIN64)
    const std::string decorated = plain + "@" + std::to_string(e.bytes);
    EXPECT_EQ(module.Find(decorated), function) << decorated;
    EXPECT_EQ(module.Find("_" + decorated), function) << "_" << decorated;
#endif
  }
}

}  // namespace
