// File-system and path helpers shared by start-up, the configuration store and the workflow.
// Free functions over wide strings; none keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The main client's folder when the launch parameters name one, otherwise the folder of the
// updater's own executable (empty when its path has no backslash).
std::wstring GetInstallFolder(const std::wstring& mainProgramFolder);

// The system temporary folder (GetTempPathW) without its trailing separator; empty when unknown.
std::wstring GetTemporaryFolder();

bool FileExists(const std::wstring& path);
bool DirectoryExists(const std::wstring& path);

// Creates every missing level from the left; "\" and "/" both separate levels.
bool CreateDirectoryTree(const std::wstring& path);

// Splits at the last "\" or "/"; without a separator both results are empty.
void SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name);

// Appends the full path of every file below `folder` (recursively) to `files`.
void ListFilesRecursive(const std::wstring& folder, std::vector<std::wstring>& files);

// Deletes everything below `folder`, then the folder; the result is that of removing the folder.
bool DeleteTree(const std::wstring& folder);

// Short date in the user's locale, a blank, and the time without seconds.
std::wstring FormatDateTime(int64_t seconds);

// The one way paths are joined: `folder`, one "\", then `relative` with every "/" turned into
// "\" (names from the manifest use "/"). A separator at the end of `folder` is not doubled; an
// empty `folder` gives `relative` alone.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& relative);
