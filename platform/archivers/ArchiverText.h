#pragma once
// What both archiver libraries need around names, times and the command line: entry names
// are CP932 inside an archive and UTF-8 outside, times cross between Unix, DOS and file
// time, and listings are reached through checked handles.
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archivers/ArchiverApi.h"

namespace tessary::archivers {

// false when the text has no form in the other encoding.
bool Cp932ToUtf8(std::string_view cp932, std::string& utf8);
bool Utf8ToCp932(std::string_view utf8, std::string& cp932);
// An entry name shown in a message: UTF-8 when it converts, else with "\xNN" escapes.
std::string PrintableName(std::string_view cp932);

// Matches a UTF-8 name against a pattern with "*" and "?" (one character), ignoring ASCII
// case; an empty pattern, "*" and "*.*" match every name.
bool MatchWild(std::string_view pattern, std::string_view name);

// DOS date and time words of a Unix time, in local time (as DOS times always are); times
// before 1980 give 1980-01-01 00:00:00.
void UnixToDosTime(int64_t unixTime, uint16_t& dosDate, uint16_t& dosTime);
int64_t DosToUnixTime(uint16_t dosDate, uint16_t dosTime);
// 100 ns steps since 1 January 1601 (UTC).
uint64_t UnixToFileTime(int64_t unixTime);

// The names of a response file (ArchiverCommandLine.h): one a line, quotes removed, empty
// lines skipped. false when the file cannot be read or is unreasonably large.
bool ReadResponseFile(const std::string& path, std::vector<std::string>& names);

// The table behind the listing handles: ids from 1, never reused while the library is
// loaded, so a stale or forged handle finds nothing.
template <class T>
class THandleTable {
 public:
  ArcHandle Add(std::unique_ptr<T> item) {
    std::lock_guard lock(mutex_);
    const ArcHandle id = next_++;
    items_[id] = std::move(item);
    return id;
  }
  // The listing stays owned by the table; the caller uses it only until it removes it
  // (the program lists on one thread).
  T* Find(ArcHandle id) {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second.get();
  }
  bool Remove(ArcHandle id) {
    std::lock_guard lock(mutex_);
    return items_.erase(id) > 0;
  }

 private:
  std::mutex mutex_;
  std::map<ArcHandle, std::unique_ptr<T>> items_;
  ArcHandle next_ = 1;
};

}  // namespace tessary::archivers
