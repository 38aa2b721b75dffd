#pragma once
// The automatic update check: once per start, at most once a day and never on a LAN client, the
// program sends one request to the maker's update service and keeps the latest version it
// names and the day of the next check.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/BlockingClient.h"

namespace tessary {

class TRegistry;

// The maker's key of version values, and where the service is found.
inline constexpr const char* VersionKey = "Software\\korv\\TessaryVer";
inline constexpr int32_t DefaultUpdatePort = 2510;

// What the request says of this installation.
struct TUpdateIdentity {
  int MajorVersion = 0;
  QString FileVersion;  // the program's file version text
  QString ComputerName;
  int64_t MachineCode = 0;
};

// This program on this machine: the major version, the program's version text, the computer's
// name and the data module's machine code.
TUpdateIdentity ProgramUpdateIdentity();

// "3#01#TESSARY#02#<major>#03#<file version>#04#<computer>#05#<machine code>" in CP932.
QByteArray UpdateRequest(const TUpdateIdentity& Identity);

// A reply the program accepts: code 30 with a version of four dot-separated numbers, or code 31
// with such a version and a "yyyymmdd" day from Today to Today + 366 (NextDay, else 0).
struct TUpdateReply {
  int Code = 0;
  QString Version;
  int32_t NextDay = 0;
};
std::optional<TUpdateReply> ParseUpdateReply(const QString& Reply, int32_t Today);

class TUpdateChecker {
 public:
  // RegKey: the running major version's key ("Software\korv\Tessary_<major>").
  TUpdateChecker(TRegistry& Registry, QString RegKey, TUpdateIdentity Identity);
  ~TUpdateChecker();

  // The main window's first showing: starts a check when this is no LAN client, UPDATEKANRI is
  // "NO", today is after UP_KAKUNIN_DAY and an update host is set; never twice with one
  // request. True when a client was started.
  bool StartIfDue(bool IsLanClient, const QString& UpdateKanri, int32_t UpKakuninDay);

  // The last request sent in this run, and its client (kept until the program ends).
  QByteArray LastUpdateRequest;
  std::unique_ptr<TBlockingClient> UpdateClient;

  // Today's day serial (the system clock unless a test sets another) and the worker's waits.
  std::function<int32_t()> Today;
  TBlockingTimings Timings;

  // The client's hand-overs, on the main thread while its worker waits: a reply, or the errno
  // value of a failed connect, send or receive. Anything but a valid reply puts the next check
  // 10 days off.
  void ReplyReceived(const TBlockingClient& Client);
  void SocketFailed(const TBlockingClient& Client, int Error);

 private:
  void PostponeCheck();

  TRegistry& registry_;
  QString regKey_;
  TUpdateIdentity identity_;
};

}  // namespace tessary
