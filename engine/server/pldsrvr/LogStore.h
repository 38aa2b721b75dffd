#pragma once
// The server's log: each entry is appended to the log file as its 416-byte record, and one
// readable line per entry goes to an echo stream. The file is never truncated; rotating it is
// the operator's business. Record numbers count from the file, so every run's entries are read.

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/storage/EngineHooks.h"

namespace peldan {

class TLogStore {
 public:
  // Entries wait in memory until Commit, so a refused start leaves the file alone.
  explicit TLogStore(std::string Path, std::FILE* Echo = stderr);
  ~TLogStore();
  TLogStore(const TLogStore&) = delete;
  TLogStore& operator=(const TLogStore&) = delete;

  void Add(const TLogRecordBytes& Record);
  uint32_t Count();
  // False for a number outside 1 to Count (Record is then zeros).
  bool Read(uint32_t Number, TLogRecordBytes& Record);

  // Start-up succeeded: opens the file, appends and echoes what waited; later entries go straight
  // through. Returns an empty text, or the problem.
  std::string Commit();
  // Start-up refused: appends only the waiting entries Keep accepts, echoes none.
  void Abandon(const std::function<bool(const TLogRecordBytes&)>& Keep);
  // Whether any waiting or written entry matches (start-up looks for a configuration failure).
  bool AnyPending(const std::function<bool(const TLogRecordBytes&)>& Match);

  // The echo line of a record: time, type, category, message, user, address.
  static std::string Line(const TLogRecordBytes& Record);

  // The engine's log hooks; Data is the store.
  static void EventHook(void* Data, const TLogRecordBytes& Record);
  static void CountHook(void* Data, uint32_t& Count);
  static void RecordHook(void* Data, uint32_t Number, TLogRecordBytes& Record);

 private:
  std::string OpenFile();
  void Append(const TLogRecordBytes& Record);

  std::string FPath;
  std::FILE* FEcho;
  std::mutex FLock;
  int FFd = -1;
  bool FCommitted = false;
  uint32_t FFileCount = 0;
  std::vector<TLogRecordBytes> FPending;
  bool FWriteErrorShown = false;
};

}  // namespace peldan
