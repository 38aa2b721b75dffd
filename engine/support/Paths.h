#pragma once

// Path and file-name helpers. Paths are UTF-8 with "/" as the separator; the routine names keep the
// engine's traditional "Backslash" wording, which here always means the path separator "/".

#include <string>
#include <string_view>

namespace peldan {

inline constexpr std::string_view PathSeparator = "/";
// The separator of names written on the original platform; NormalizePathSlashes turns it into "/".
inline constexpr std::string_view AltPathSeparator = "\\";
inline constexpr std::string_view DriveSeparator = ":";
inline constexpr std::string_view ExtensionSeparator = ".";

// Every "\" replaced by "/".
std::string NormalizePathSlashes(std::string_view name);

// Trimmed (blanks and control characters at both ends); "/" appended unless empty or already there.
std::string AddTrailingBackslash(std::string_view path);
// Trimmed; one trailing or leading "/" removed.
std::string RemoveTrailingBackslash(std::string_view path);
std::string RemoveLeadingBackslash(std::string_view path);
// Trimmed; every trailing or leading "/" removed.
std::string RemoveTrailingBackslashes(std::string_view path);
std::string RemoveLeadingBackslashes(std::string_view path);
// Every leading and trailing "/" removed (no trimming).
std::string TrimBackslashes(std::string_view path);

// Removes the text from the last "." when that "." lies after the last "/"; with an extension
// given (".dat"), only when the removed text equals it, letter case ignored.
std::string RemoveFileExtension(std::string_view name, std::string_view extension = {});
// The trimmed name with its extension replaced by newExtension when it equals oldExtension (letter
// case ignored; an empty oldExtension matches a name without extension), else newExtension
// appended.
std::string SetFileExtension(std::string_view name, std::string_view oldExtension,
                             std::string_view newExtension);
// The file name without its folder, then without its extension as RemoveFileExtension does.
std::string ExtractFileBaseName(std::string_view path, std::string_view extension = {});

// True when the name is a folder path rather than a database name: it holds ":", "/" or "\".
bool IsPathName(std::string_view name);
// True when the name, without leading and trailing separators, is "Memory" (letter case ignored).
bool IsInMemoryDatabase(std::string_view name);

// File names compare ignoring ASCII letter case, as on the original platform: -1, 0 or 1.
int CompareFileNames(std::string_view a, std::string_view b);
bool SameFileName(std::string_view a, std::string_view b);

}  // namespace peldan
