/*
 * Forwards calls to an archiver library through a table of entry addresses, casting each address
 * to its function type at the call. The Get...Ex calls are optional and give 0 when their address
 * is missing; the other forwarders call straight through, so their entry must be bound beforehand.
 * A successful FindFirst or FindNext also fills the extended part of the record, preferring the
 * optional entries and falling back on the basic record's DOS time and sizes.
 */
#include "app/backup/CustomArchiverDll.h"

#include <chrono>

namespace tessary {

const char* ArchiverEntryName(TArchiverEntry entry) {
  // The position of a name is its TArchiverEntry value, so the two lists must stay in the same
  // order. The parameter must be below aeEntryCount, as the index is not checked.
  static constexpr const char* kNames[aeEntryCount] = {"",
                                                       "OpenArchive",
                                                       "CloseArchive",
                                                       "FindFirst",
                                                       "FindNext",
                                                       "ExtractMem",
                                                       "CheckArchive",
                                                       "SetOwnerWindowEx",
                                                       "KillOwnerWindowEx",
                                                       "GetWriteTimeEx",
                                                       "GetCreateTimeEx",
                                                       "GetAccessTimeEx",
                                                       "GetOriginalSizeEx",
                                                       "GetCompressedSizeEx",
                                                       "GetArchiveType"};
  return kNames[entry];
}

// The date word holds years since 1980 in its top 7 bits, then 4 bits of month and 5 of day; the
// time word holds 5 bits of hours, 6 of minutes and 5 of two-second steps. So 0x5821 with 0x645C
// is 2024-01-01 12:34:56: 44, 1, 1 and 12, 34, 28 * 2.
uint64_t DosDateTimeToFileTime(uint16_t dosDate, uint16_t dosTime) {
  using namespace std::chrono;
  const year_month_day date{year(1980 + (dosDate >> 9)), month((dosDate >> 5) & 15),
                            day(dosDate & 31)};
  const unsigned hours = dosTime >> 11, minutes = (dosTime >> 5) & 63, seconds = (dosTime & 31) * 2;
  // A zero date word has month 0 and day 0 and so ends here. Two-second steps of 30 and 31 would
  // give 60 and 62 seconds and are refused too.
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return 0;
  // Days from 1601-01-01 to the date.
  const auto days = (sys_days(date) - sys_days(year(1601) / January / 1)).count();
  // Widening the day count first keeps the product in 64 bits: even a date in 1980 is more than 11
  // billion seconds after 1601.
  const uint64_t total = uint64_t(days) * 86400 + hours * 3600 + minutes * 60 + seconds;
  return total * 10'000'000;
}

TCustomArchiverDll::~TCustomArchiverDll() {
  entries_.fill(nullptr);
}

// Clears the table only and releases no library handle, since this class holds none. Afterwards
// the optional getters give 0 until their entries are set again.
void TCustomArchiverDll::FreeDLL() {
  entries_.fill(nullptr);
}

int TCustomArchiverDll::Command(void* window, const char* commandLine, char* output,
                                uint32_t outputSize) {
  return Entry<ArcCommandProc>(aeCommand)(window, commandLine, outputSize ? output : nullptr,
                                          outputSize);
}

int TCustomArchiverDll::CheckArchive(const char* fileName, int mode) {
  return Entry<ArcCheckArchiveProc>(aeCheckArchive)(fileName, mode);
}

int TCustomArchiverDll::CloseArchive(ArcHandle archive) {
  return Entry<ArcCloseArchiveProc>(aeCloseArchive)(archive);
}

int TCustomArchiverDll::ExtractMem(void* window, const char* commandLine, uint8_t* buffer,
                                   uint32_t size, uint64_t* fileTime, uint16_t* attributes,
                                   uint32_t* writtenSize) {
  return Entry<ArcExtractMemProc>(aeExtractMem)(window, commandLine, buffer, size, fileTime,
                                                attributes, writtenSize);
}

int TCustomArchiverDll::FindFirst(ArcHandle archive, const char* wildName, ArcEntryInfoEx* info) {
  const int result = Entry<ArcFindFirstProc>(aeFindFirst)(archive, wildName, &info->Info);
  // Here 0 means success, so after any other result the extended fields keep whatever the caller
  // had in them.
  if (result == 0) FillExtension(archive, info);
  return result;
}

int TCustomArchiverDll::FindNext(ArcHandle archive, ArcEntryInfoEx* info) {
  const int result = Entry<ArcFindNextProc>(aeFindNext)(archive, &info->Info);
  if (result == 0) FillExtension(archive, info);
  return result;
}

int TCustomArchiverDll::KillOwnerWindowEx(void* window) {
  return Entry<ArcKillOwnerWindowExProc>(aeKillOwnerWindowEx)(window);
}

ArcHandle TCustomArchiverDll::OpenArchive(void* window, const char* fileName, uint32_t mode) {
  return Entry<ArcOpenArchiveProc>(aeOpenArchive)(window, fileName, mode);
}

int TCustomArchiverDll::SetOwnerWindowEx(void* window, ArchiverProgressProc callback) {
  return Entry<ArcSetOwnerWindowExProc>(aeSetOwnerWindowEx)(window, callback);
}

// The result is 0 both for an unbound entry and for a library call that returns 0; FillExtension
// treats the two alike.
int TCustomArchiverDll::GetWriteTimeEx(ArcHandle archive, uint64_t* fileTime) {
  return IsBound(aeGetWriteTimeEx)
             ? Entry<ArcGetFileTimeExProc>(aeGetWriteTimeEx)(archive, fileTime)
             : 0;
}

int TCustomArchiverDll::GetCreateTimeEx(ArcHandle archive, uint64_t* fileTime) {
  return IsBound(aeGetCreateTimeEx)
             ? Entry<ArcGetFileTimeExProc>(aeGetCreateTimeEx)(archive, fileTime)
             : 0;
}

int TCustomArchiverDll::GetAccessTimeEx(ArcHandle archive, uint64_t* fileTime) {
  return IsBound(aeGetAccessTimeEx)
             ? Entry<ArcGetFileTimeExProc>(aeGetAccessTimeEx)(archive, fileTime)
             : 0;
}

int TCustomArchiverDll::GetOriginalSizeEx(ArcHandle archive, int64_t* size) {
  return IsBound(aeGetOriginalSizeEx) ? Entry<ArcGetSizeExProc>(aeGetOriginalSizeEx)(archive, size)
                                      : 0;
}

int TCustomArchiverDll::GetCompressedSizeEx(ArcHandle archive, int64_t* size) {
  return IsBound(aeGetCompressedSizeEx)
             ? Entry<ArcGetSizeExProc>(aeGetCompressedSizeEx)(archive, size)
             : 0;
}

int TCustomArchiverDll::GetArchiveType(const char* fileName) {
  return Entry<ArcGetArchiveTypeProc>(aeGetArchiveType)(fileName);
}

void TCustomArchiverDll::FillExtension(ArcHandle archive, ArcEntryInfoEx* info) {
  // The extension's fields are unaligned in the packed record: the library writes into
  // aligned locals, which are then copied in.
  const uint64_t dosTime = DosDateTimeToFileTime(info->Info.DosDate, info->Info.DosTime);
  uint64_t time = 0;
  // For the getters a nonzero result means success, the reverse of FindFirst. They are virtual, so
  // an override in a derived class is what gets asked before the DOS time is used.
  info->WriteTime = GetWriteTimeEx(archive, &time) != 0 ? time : dosTime;
  time = 0;
  info->AccessTime = GetAccessTimeEx(archive, &time) != 0 ? time : dosTime;
  time = 0;
  info->CreateTime = GetCreateTimeEx(archive, &time) != 0 ? time : dosTime;
  int64_t size = 0;
  // The library reports a signed size, while the record's field is filled as unsigned; the basic
  // record's size serves when the call gives 0.
  info->OriginalSize64 =
      GetOriginalSizeEx(archive, &size) != 0 ? uint64_t(size) : info->Info.OriginalSize;
  size = 0;
  info->CompressedSize64 =
      GetCompressedSizeEx(archive, &size) != 0 ? uint64_t(size) : info->Info.CompressedSize;
}

}  // namespace tessary
