// Owners for the kernel handles the framework and start-up keep for a while (mutexes, modules,
// processes). Each handle is closed in exactly one place: the owner's destructor or Reset.
#pragma once

#include <windows.h>

#include <utility>

namespace framework {

template <typename Handle, typename Closer, Handle kEmpty = Handle()>
class UniqueResource {
 public:
  UniqueResource() = default;
  explicit UniqueResource(Handle handle) : m_handle(handle) {}
  ~UniqueResource() { Reset(); }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : m_handle(other.Release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  Handle Get() const { return m_handle; }
  explicit operator bool() const { return m_handle != kEmpty; }
  Handle Release() { return std::exchange(m_handle, kEmpty); }
  void Reset(Handle handle = kEmpty) {
    Handle old = std::exchange(m_handle, handle);
    if (old != kEmpty) Closer()(old);
  }
  // For APIs that write a new handle through a pointer; the old one is released first.
  Handle* Receive() {
    Reset();
    return &m_handle;
  }

 private:
  Handle m_handle = kEmpty;
};

struct KernelHandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
struct ModuleCloser {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};

// Null is the empty value; file handles, whose failure value is INVALID_HANDLE_VALUE, are kept
// where they are opened.
using UniqueKernelHandle = UniqueResource<HANDLE, KernelHandleCloser>;
using UniqueModule = UniqueResource<HMODULE, ModuleCloser>;

}  // namespace framework
