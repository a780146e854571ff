#pragma once

#include <windows.h>
// after windows.h
#include <bcrypt.h>

// An open CNG algorithm provider, closed with its owner. A provider that could not be opened
// holds null, and every use of it then fails as a result.
class CBCryptAlgorithm {
 public:
  explicit CBCryptAlgorithm(LPCWSTR algorithm) {
    if (BCryptOpenAlgorithmProvider(&m_handle, algorithm, nullptr, 0) != 0) m_handle = nullptr;
  }
  ~CBCryptAlgorithm() {
    if (m_handle) BCryptCloseAlgorithmProvider(m_handle, 0);
  }
  CBCryptAlgorithm(const CBCryptAlgorithm&) = delete;
  CBCryptAlgorithm& operator=(const CBCryptAlgorithm&) = delete;
  BCRYPT_ALG_HANDLE Get() const { return m_handle; }

 private:
  BCRYPT_ALG_HANDLE m_handle = nullptr;
};
