// SHA-256 through the system's own cryptography (CNG, bcrypt.dll), as 64 lowercase hexadecimal
// digits: the form a signed manifest gives for every file it names.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

// Digest of a memory buffer; empty when the system provider is unavailable.
std::wstring Sha256OfBuffer(const void* data, size_t size);
// The same as 32 bytes; false when the system provider is unavailable.
bool Sha256Bytes(const void* data, size_t size, unsigned char digest[32]);

// Digest of an open file read from its start to its end (the position is moved). False, with
// `digest` emptied, when the file cannot be read or the provider is unavailable.
bool Sha256OfOpenFile(HANDLE file, std::wstring& digest);

// Digest of the file at `path`. It is opened for reading with sharing for readers only, so that
// nobody writes it while it is read; false when it cannot be opened (for example while another
// program writes it) or read.
bool Sha256OfFile(const std::wstring& path, std::wstring& digest);

// True for exactly 64 lowercase hexadecimal digits.
bool IsSha256Text(const std::wstring& text);
