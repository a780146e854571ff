// Names from the manifest become paths below the install and update folders. These checks keep
// a hostile or broken manifest from naming anything outside them.
#pragma once

#include <string>

// True for a relative path that stays below the folder it is joined to: not empty; no leading
// "/" or "\" (absolute, UNC); no ":" anywhere (drive letters, alternate data streams); no
// component that is empty, "." or "..", or that ends in "." or " " (Windows drops those, so
// ".. " would act as ".."); no control characters or any of < > " | ? *; no reserved device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension). "/" and "\" both
// count as separators.
bool IsSafeRelativePath(const std::wstring& path);

// A safe relative path without a folder part (no "/" or "\"), e.g. the full package's name.
bool IsSafeFileName(const std::wstring& name);
