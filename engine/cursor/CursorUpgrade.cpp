// Older table formats (versions 0 to 5): their 127-byte data header translated for reading, and
// the upgrade that rewrites such a table in the current format. Only reading is done in the
// older layouts; nothing here writes one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/EngineFile.h"
#include "engine/support/Conversions.h"
#include "engine/support/DataTypes.h"
#include "engine/support/DateTime.h"
#include "engine/support/Files.h"
#include "engine/support/Keys.h"
#include "engine/support/Locales.h"
#include "engine/support/MD5.h"
#include "engine/support/OSError.h"

namespace peldan {

namespace {

constexpr size_t OlderHeaderSize = 127;
constexpr const char* CurrentVersionText = "4.00";

// Older header offsets.
constexpr size_t oOldBlobBlockSize = 4;
constexpr size_t oOldVersion = 8;
constexpr size_t oOldFirstFree = 9;
constexpr size_t oOldNextRecordNo = 13;
constexpr size_t oOldLastRecordID = 17;
constexpr size_t oOldRecordLength = 21;
constexpr size_t oOldFieldCount = 23;
constexpr size_t oOldBlobFieldCount = 25;
constexpr size_t oOldLastUpdated = 27;
constexpr size_t oOldDescription = 35;
constexpr size_t oOldEncrypted = 86;
constexpr size_t oOldLocaleLow = 103;
constexpr size_t oOldUserMajor = 107;
constexpr size_t oOldUserMinor = 109;
constexpr size_t oOldBlobUpdateNo = 112;

// Older index file: the secondary count at 13, the definitions from 14.
constexpr size_t oOldIndexCount = 13;
constexpr size_t oOldIndexDefinitions = 14;
// From version 3 on, behind the 31 definitions of 120 bytes: the full-text index (compression,
// sixteen field numbers, the page of its parameters) and the default-primary mark.
constexpr size_t OlderTextIndexFields = 14 + 31 * 120 + 1;
constexpr size_t OlderDefaultPrimaryMark = OlderTextIndexFields + 32 + 4;

uint16_t Get16(const uint8_t* P) {
  return uint16_t(P[0] | P[1] << 8);
}

uint32_t Get32(const uint8_t* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}

// A short string of the older layouts, its length cut to the room the format gives it.
std::string OldText(const uint8_t* P, size_t Room) {
  return std::string(reinterpret_cast<const char*>(P + 1), std::min<size_t>(P[0], Room));
}

// A free name beside the table for a file being built.
std::string TempFileName(const std::string& Folder, const std::string& Extension, bool InMemory) {
  for (uint32_t N = 0;; ++N) {
    std::string Name = Folder + "Temp" + std::to_string(N) + Extension;
    if (!GetEngine().FileExists(Name, InMemory) || N == UINT32_MAX) return Name;
  }
}

// A new file under a free temporary name beside the table, filled by Fill; its name.
std::string WriteTempFile(const std::string& Folder, const std::string& Extension, bool InMemory,
                          const std::function<void(TEngineFile&)>& Fill) {
  TEngineFile Out(InMemory);
  Out.FileName = TempFileName(Folder, Extension, InMemory);
  Out.Exclusive = true;
  Out.CreateFile();
  try {
    TFileAccess Access(Out);
    Out.Seek(0, 0);
    Fill(Out);
  } catch (...) {
    Out.CloseFile();
    throw;
  }
  Out.CloseFile();
  return Out.FileName;
}

bool Named(std::string_view Text, std::string_view Word) {
  return Text.size() == Word.size() && SameText(Text, Word);
}

// The older field definitions: 265 bytes up to version 2, 768 bytes from version 3 on.
struct TOlderLayout {
  uint32_t DefinitionSize;
  size_t Offset, Required, CharCase, MinValue, MaxValue, DefaultValue;
  uint32_t IndexDefinitionSize, IndexAreaSize;
};

TOlderLayout LayoutOf(uint8_t Version) {
  if (Version <= 2) return {265, 88, 90, 0, 92, 143, 194, 76, 2560};
  return {768, 90, 92, 93, 94, 145, 196, 120, 4096};
}

// An older definition in the current layout; the offset is the record's running offset.
TFieldDefinition ConvertField(const uint8_t* Old, uint8_t Version, const TFormatSettings& Formats) {
  const TOlderLayout L = LayoutOf(Version);
  TFieldDefinition D{};
  D.FieldNo = Get16(Old);
  D.Name.Set(OldText(Old + 2, 30));
  D.Description.Set(OldText(Old + 33, 50));
  D.DataType = Old[84];
  D.SubType = Old[85];
  D.Size = Old[86];
  D.Scale = Old[87];
  D.Required = Old[L.Required];
  D.CharCase = Version >= 4 ? Old[L.CharCase] : 0;
  std::string Min = OldText(Old + L.MinValue, 50);
  std::string Max = OldText(Old + L.MaxValue, 50);
  std::string Default = OldText(Old + L.DefaultValue, 50);
  if (Version <= 4) {
    Min = TDataCursor::ConvertDefaultValue(Min, D.DataType, Formats);
    Max = TDataCursor::ConvertDefaultValue(Max, D.DataType, Formats);
    Default = TDataCursor::ConvertDefaultValue(Default, D.DataType, Formats);
  }
  D.MinValue.Set(Min);
  D.MaxValue.Set(Max);
  D.DefaultValue.Set(Default);
  D.Compression = 0;
  return D;
}

// The whole of an older table's data file, checked before anything is written.
struct TOlderData {
  std::vector<uint8_t> Header;
  uint8_t Version = 0;
  uint16_t RecordLength = 0;
  uint32_t Physical = 0;
  std::vector<const uint8_t*> Definitions;
  const uint8_t* Records = nullptr;
};

// The definitions area of an older index file (shorter files read as zeros), with its counts
// checked; empty when the table has no index file.
std::vector<uint8_t> ReadOlderIndexArea(const std::string& Name, bool InMemory, uint8_t Version,
                                        uint16_t FieldCount) {
  TEngineFile Old(InMemory);
  Old.FileName = Name;
  if (!Old.FileExists()) return {};
  // A short file reads as zeros past its end.
  std::vector<uint8_t> Area = ReadFileStart(Name, InMemory, LayoutOf(Version).IndexAreaSize);
  Area.resize(LayoutOf(Version).IndexAreaSize, 0);
  const uint32_t Secondary = Area[oOldIndexCount];
  bool Sound =
      Secondary <= uint32_t(kMaxSecondaryIndexes) &&
      oOldIndexDefinitions + (Secondary + 1) * size_t(LayoutOf(Version).IndexDefinitionSize) <=
          Area.size();
  if (Version == 5)
    for (int J = 0; J < 16; ++J)
      Sound = Sound && Get16(&Area[OlderTextIndexFields + 2 * size_t(J)]) <= FieldCount;
  if (!Sound) GetEngine().RaiseError(PELDAN_HEADERCORRUPT, TErrorArgs{.Table = Name});
  return Area;
}

}  // namespace

// ---- reading headers ----

bool TDataCursor::StoredHeaderTooShort(const uint8_t* Bytes, size_t Size) {
  if (Size <= oOldVersion) return true;
  return Size < (Bytes[oOldVersion] >= CurrentTableVersion ? TableHeaderSize : OlderHeaderSize);
}

void TDataCursor::ReadStoredTableHeader(const uint8_t* Bytes, size_t Size, uint8_t* Header) {
  TDataEngine& E = GetEngine();
  if (StoredHeaderTooShort(Bytes, Size)) E.RaiseError(PELDAN_HEADERCORRUPT);
  const uint8_t Version = Bytes[oOldVersion];
  if (Version >= CurrentTableVersion) {
    if (const uint16_t Code = TableFileHeaderError(Bytes)) E.RaiseError(Code);
    std::memcpy(Header, Bytes, TableHeaderSize);
    return;
  }
  if (Bytes[oOldEncrypted] != 0) E.RaiseError(PELDAN_OLDVERSION);
  TDataFileHeader H{};
  H.ChangeCount = Get32(Bytes);
  H.BlobBlockSize = Get32(Bytes + oOldBlobBlockSize);
  H.Version = Version;
  std::memcpy(H.Signature, E.SignatureDigest().data(), 16);
  H.FirstFreeRecord = Get32(Bytes + oOldFirstFree);
  H.NextRecordNo = Get32(Bytes + oOldNextRecordNo);
  H.LastRecordID = Get32(Bytes + oOldLastRecordID);
  H.LastAutoIncValue = H.LastRecordID;
  H.RecordCount = 0;
  H.RecordLength = Get16(Bytes + oOldRecordLength);
  H.FieldCount = Get16(Bytes + oOldFieldCount);
  H.BlobFieldCount = Get16(Bytes + oOldBlobFieldCount);
  H.BlobUpdateNo = Get32(Bytes + oOldBlobUpdateNo);
  H.IndexPageSize = 4096;
  std::memcpy(&H.LastUpdated, Bytes + oOldLastUpdated, 8);
  H.Description.Set(OldText(Bytes + oOldDescription, 50));
  H.LocaleID = Get32(Bytes + oOldLocaleLow);
  H.UserMajorVersion = Get16(Bytes + oOldUserMajor);
  H.UserMinorVersion = Get16(Bytes + oOldUserMinor);
  std::memcpy(Header, &H, TableHeaderSize);
}

// ---- default texts ----

std::string TDataCursor::ConvertDefaultValue(std::string_view Text, int DataType,
                                             const TFormatSettings& Formats) {
  if (Text.empty()) return std::string(Text);
  const std::string& DateFormat = Formats.ShortDateFormat;
  const std::string& TimeFormat = Formats.LongTimeFormat;
  int32_t Date = 0, Time = 0;
  switch (DataType) {
    case dtDate:
      if (Named(Text, "DATE")) return "CURRENT_DATE";
      if (TryTextToDateWithFormat(Text, DateFormat, Date)) return DateToLiteralText(Date);
      break;
    case dtFloat:
      try {
        return FloatToLiteralText(TextToFloatWithSeparator(Text, Formats.DecimalSeparator));
      } catch (const std::exception&) {
      }
      break;
    case dtBcd:
      try {
        return CurrencyToLiteralText(TextToCurrencyWithSeparator(Text, Formats.DecimalSeparator));
      } catch (const std::exception&) {
      }
      break;
    case dtTime:
      if (Named(Text, "TIME")) return "CURRENT_TIME";
      if (TryTextToTimeWithFormat(Text, TimeFormat, Time) ||
          TryTextToTimeWithFormat(Text, Formats.ShortTimeFormat, Time))
        return TimeToLiteralText(Time, true);
      break;
    case dtTimestamp: {
      if (Named(Text, "NOW")) return "CURRENT_TIMESTAMP";
      if (Named(Text, "DATE")) return "CURRENT_DATE";
      if (Named(Text, "TIME")) return "CURRENT_TIME";
      TTimeStamp Stamp{};
      if (TryTextToTimestampWithFormats(Text, DateFormat, TimeFormat, Stamp) ||
          TryTextToTimestampWithFormats(Text, DateFormat, Formats.ShortTimeFormat, Stamp))
        return TimestampToLiteralText(TimeStampToDateTime(Stamp), true);
      if (TryTextToDateWithFormat(Text, DateFormat, Date)) return DateToLiteralText(Date);
      if (TryTextToTimeWithFormat(Text, TimeFormat, Time) ||
          TryTextToTimeWithFormat(Text, Formats.ShortTimeFormat, Time))
        return TimeToLiteralText(Time, true);
      break;
    }
    default:
      break;
  }
  return std::string(Text);
}

// ---- the upgrade ----

void TDataCursor::UpgradeTable(bool ForwardStepProgress, bool ForwardLog) {
  CommitPendingWork();
  RequireClosed();
  RequireExclusive();
  RequireWritable();
  if (IsRemote()) return Remote().UpgradeTable(*this, ForwardStepProgress, ForwardLog);

  TDataEngine& E = GetEngine();
  const bool InMemory = Directory->IsInMemory();
  const std::string Base = Directory->Path() + TableName;
  TEngineFile Old(InMemory);
  Old.FileName = Base + E.TableDataExtension;
  Old.Exclusive = true;
  Old.OpenFile();
  TOlderData Data;
  // The version first: a current table, however large, is only looked at.
  auto Read = [&](uint64_t Count) {
    try {
      Data.Header.assign(size_t(Count), 0);
      TFileAccess Access(Old);
      Old.Seek(0, 0);
      Old.ReadBuffer(Data.Header.data(), uint32_t(Count));
    } catch (...) {
      Old.CloseFile();
      throw;
    }
  };
  const uint64_t Size = Old.GetSize();
  Read(std::min<uint64_t>(Size, OlderHeaderSize));
  Data.Version = Size > oOldVersion ? Data.Header[oOldVersion] : 0;
  if (Size > oOldVersion && Data.Version == CurrentTableVersion) {
    Old.CloseFile();
    if (!InMemory && FinishStoppedUpgrade(Base, ForwardStepProgress, ForwardLog)) return;
    DoLog(TableName + " is already at the highest table version of " + CurrentVersionText +
          ", upgrade aborted");
    return;
  }
  if (Size > oOldVersion && Data.Version > CurrentTableVersion) {
    Old.CloseFile();
    DoLog(TableName +
          " is already at a higher table version then the current engine version, upgrade "
          "aborted");
    return;
  }
  // Older files kept 32-bit offsets: one read takes them whole.
  if (Size < OlderHeaderSize || Size > UINT32_MAX) {
    Old.CloseFile();
    RaiseError(PELDAN_HEADERCORRUPT);
  }
  Read(Size);
  Old.CloseFile();
  const uint8_t* H = Data.Header.data();
  if (H[oOldEncrypted] != 0) {
    DoLog(TableName + " is encrypted in an older format that cannot be read, upgrade aborted");
    RaiseError(PELDAN_OLDVERSION);
  }
  const TOlderLayout L = LayoutOf(Data.Version);
  const uint16_t FieldCount = Get16(H + oOldFieldCount);
  Data.RecordLength = Get16(H + oOldRecordLength);
  const uint32_t Next = Get32(H + oOldNextRecordNo);
  Data.Physical = Next > 0 ? Next - 1 : 0;
  // Sizes and counts are checked against the file before any of it is taken in.
  const uint64_t DefinitionEnd = OlderHeaderSize + uint64_t(FieldCount) * L.DefinitionSize;
  const uint64_t RecordEnd = DefinitionEnd + uint64_t(Data.Physical) * Data.RecordLength;
  if (FieldCount == 0 || FieldCount > MaxTableFieldCount || Data.RecordLength < RecordHeaderSize ||
      RecordEnd > Data.Header.size())
    RaiseError(PELDAN_HEADERCORRUPT);
  bool HasBlobs = Get16(H + oOldBlobFieldCount) != 0;
  for (uint32_t I = 0; I < FieldCount; ++I) {
    const uint8_t* D = H + OlderHeaderSize + size_t(I) * L.DefinitionSize;
    Data.Definitions.push_back(D);
    if (D[84] == dtBlob) HasBlobs = true;
  }
  if (HasBlobs) {
    DoLog(TableName + " holds BLOB data in an older format that cannot be read, upgrade aborted");
    RaiseError(PELDAN_OLDVERSION);
  }
  Data.Records = H + DefinitionEnd;
  // A damaged index file stops the upgrade before anything is written.
  ReadOlderIndexArea(Base + E.TableIndexExtension, InMemory, Data.Version, FieldCount);

  DoLog(std::string("Upgrade of table ") + TableName + " to version " + CurrentVersionText +
        " started at " + LogTimeText());

  // Field definitions, under the formats of the table's own locale.
  TFormatSettings Formats;
  const uint32_t Locale = Get32(H + oOldLocaleLow);
  E.GetLocaleFormatSettings(Locale, Formats);
  std::vector<TFieldDefinition> Fields;
  std::vector<uint32_t> OldOffsets;
  uint32_t Running = RecordHeaderSize;
  uint16_t Last = NoProgress;
  const std::string FieldStep = "Upgrading field definitions for " + TableName;
  for (uint32_t I = 0; I < FieldCount; ++I) {
    const uint8_t* Old = Data.Definitions[I];
    TFieldDefinition D = ConvertField(Old, Data.Version, Formats);
    const std::string Name = D.Name.Get();
    if (Named(Name, "RecordID") || Named(Name, "RecordHash")) {
      D.Name.Set(std::string_view("_" + Name).substr(0, MaxFieldNameLength));
      DoLog("Field name '" + Name + "' is a reserved field name and has been changed to '_" + Name +
            "'");
    }
    D.PhysicalSize = uint16_t(std::min<uint32_t>(FieldPhysicalSize(D), 0xFFFF));
    D.PhysicalScale = D.Scale;
    D.Offset = uint16_t(std::min<uint32_t>(Running, 0xFFFF));
    Running += uint32_t(D.PhysicalSize) + 1;
    OldOffsets.push_back(Get16(Old + L.Offset));
    Fields.push_back(D);
    const uint16_t Percent = uint16_t(uint64_t(I) * 100 / FieldCount);
    if (Last == NoProgress || Percent >= Last + std::max<uint16_t>(1, GetProgressStep())) {
      Last = Percent;
      DoStepProgress(FieldStep, Percent);
    }
  }
  const uint32_t RecordLength = (Running + 7) & ~7u;
  if (RecordLength > MaxTableRecordLength) RaiseError(PELDAN_RECTOOBIG);
  DoStepProgress(FieldStep, 100);

  // Every field's old bytes must lie inside the old record.
  for (uint32_t I = 0; I < FieldCount; ++I) {
    const TFieldDefinition& D = Fields[I];
    const uint32_t OldSize = D.DataType == dtBcd ? 8 : D.PhysicalSize;
    if (OldOffsets[I] < RecordHeaderSize || OldOffsets[I] + 1 + OldSize > Data.RecordLength)
      RaiseError(PELDAN_HEADERCORRUPT);
  }

  TDataFileHeader New{};
  ReadStoredTableHeader(H, OlderHeaderSize, reinterpret_cast<uint8_t*>(&New));
  New.Version = CurrentTableVersion;
  New.BlobBlockSize = (New.BlobBlockSize + 7) & ~7u;
  New.RecordLength = uint16_t(RecordLength);
  New.FieldCount = FieldCount;
  New.NextRecordNo = Data.Physical + 1;
  if (New.FirstFreeRecord > Data.Physical) New.FirstFreeRecord = 0;

  // The new data file, under a temporary name beside the table.
  const std::string Temp =
      WriteTempFile(Directory->Path(), E.TableDataTempExtension, InMemory, [&](TEngineFile& Out) {
        Out.WriteBuffer(&New, TableHeaderSize);
        for (const TFieldDefinition& D : Fields) Out.WriteBuffer(&D, FieldDefinitionSize);
        DoLog("Field definitions of " + TableName + " upgraded to latest table version " +
              CurrentVersionText);

        std::vector<uint8_t> Record(RecordLength);
        const std::string RecordStep = "Upgrading records for " + TableName;
        Last = NoProgress;
        for (uint32_t N = 1; N <= Data.Physical; ++N) {
          const uint8_t* OldRecord = Data.Records + size_t(N - 1) * Data.RecordLength;
          std::fill(Record.begin(), Record.end(), 0);
          std::memcpy(Record.data(), OldRecord, 9);
          for (uint32_t I = 0; I < FieldCount; ++I) {
            const TFieldDefinition& D = Fields[I];
            const uint8_t* From = OldRecord + OldOffsets[I];
            uint8_t* To = Record.data() + D.Offset;
            if (D.DataType == dtBcd) {
              To[0] = From[0];
              int64_t Scaled;
              std::memcpy(&Scaled, From + 1, 8);
              TBcd Value{};
              CurrencyToBcd(D.Scale, Value, ScaledIntegerToCurrency(Scaled));
              std::memcpy(To + 1, &Value, std::min<size_t>(sizeof Value, D.PhysicalSize));
            } else {
              std::memcpy(To, From, size_t(D.PhysicalSize) + 1);
              if (D.DataType == dtInteger && D.SubType == stAutoInc) To[0] = 1;
            }
          }
          TMD5Context Context;
          MD5Init(Context);
          MD5Update(Context, Record.data() + RecordHeaderSize, RecordLength - RecordHeaderSize);
          TMD5Digest Digest;
          MD5Final(Digest, Context);
          std::memcpy(Record.data() + 9, Digest.data(), 16);
          Out.WriteBuffer(Record.data(), RecordLength);
          const uint16_t Percent = uint16_t(uint64_t(N) * 100 / Data.Physical);
          if (Last == NoProgress || Percent >= Last + std::max<uint16_t>(1, GetProgressStep())) {
            Last = Percent;
            DoStepProgress(RecordStep, Percent);
          }
        }
        DoStepProgress(RecordStep, 100);
        DoLog(std::to_string(Data.Physical) + " records of " + TableName +
              " upgraded to latest table version " + CurrentVersionText);
      });
  ReplaceWithUpgraded(Temp, Base + E.TableDataExtension, Base + E.TableDataUpgradeExtension,
                      InMemory);

  FinishUpgrade(Data.Version, FieldCount, ForwardStepProgress, ForwardLog);
}

void TDataCursor::FinishUpgrade(uint8_t Version, uint16_t FieldCount, bool ForwardStepProgress,
                                bool ForwardLog) {
  UpgradeIndexDefinitions(Version, FieldCount);

  // The index pages come from the records; the BLOB update numbers of the old format are taken.
  // Closing after the repair lets go of the callbacks: the last line still needs the log.
  const auto Log = LogCallback;
  const auto Steps = StepProgressCallback;
  RepairTable(false, true, ForwardStepProgress, ForwardLog);
  LogCallback = Log;
  StepProgressCallback = Steps;
  DoLog(std::string("Upgrade of table ") + TableName + " to version " + CurrentVersionText +
        " completed at " + LogTimeText());
}

void TDataCursor::ReplaceWithUpgraded(const std::string& Temp, const std::string& Name,
                                      const std::string& Kept, bool InMemory) {
  TEngineFile Earlier(InMemory);
  Earlier.FileName = Kept;
  if (!InMemory && Earlier.FileExists()) Earlier.DeleteFile();
  // On disk the name never goes missing, so that a kill leaves the old file or the new one
  // under it: the old file is kept by a second name, then the new one (synced) replaces it in
  // one rename. Memory dies with the process and keeps the plain renames.
  if (!InMemory && ReplaceKeepingName(Temp, Name, Kept)) return;
  TEngineFile Old(InMemory);
  Old.FileName = Name;
  Old.RenameFile(Kept);
  TEngineFile New(InMemory);
  New.FileName = Temp;
  New.RenameFile(Name);
}

// An upgrade killed after its data file went in but before the index file did leaves the data
// current, the older data kept beside it and the index file still older (not yet kept, or kept
// by a second name of the same file): the index part is done now.
bool TDataCursor::FinishStoppedUpgrade(const std::string& Base, bool ForwardStepProgress,
                                       bool ForwardLog) {
  const TDataEngine& E = GetEngine();
  struct stat KeptData {
  }, Index{}, KeptIndex{};
  if (::stat((Base + E.TableDataUpgradeExtension).c_str(), &KeptData) != 0) return false;
  if (::stat((Base + E.TableIndexExtension).c_str(), &Index) != 0) return false;
  if (::stat((Base + E.TableIndexUpgradeExtension).c_str(), &KeptIndex) == 0 &&
      (Index.st_dev != KeptIndex.st_dev || Index.st_ino != KeptIndex.st_ino))
    return false;
  // An index file in the current format (its signature) was put in already.
  const std::vector<uint8_t> Head =
      ReadFileStart(Base + E.TableIndexExtension, false, TIndexFile::oSignature + 16);
  if (Head.size() == TIndexFile::oSignature + 16 &&
      Head[TIndexFile::oVersion] == TIndexFile::kTableVersion &&
      std::memcmp(&Head[TIndexFile::oSignature], E.SignatureDigest().data(), 16) == 0)
    return false;
  const std::vector<uint8_t> H =
      ReadFileStart(Base + E.TableDataUpgradeExtension, false, OlderHeaderSize);
  if (H.size() < OlderHeaderSize) return false;
  const uint8_t Version = H[oOldVersion];
  if (Version >= CurrentTableVersion) return false;
  DoLog(std::string("Upgrade of table ") + TableName + " to version " + CurrentVersionText +
        " started at " + LogTimeText());
  FinishUpgrade(Version, Get16(H.data() + oOldFieldCount), ForwardStepProgress, ForwardLog);
  return true;
}

bool TDataCursor::ReplaceKeepingName(const std::string& Temp, const std::string& Name,
                                     const std::string& Kept) {
  if (UpgradeReplaceStep) UpgradeReplaceStep();
  // A file system without hard links takes the plain renames.
  if (::link(Name.c_str(), Kept.c_str()) != 0) return false;
  SyncDiskFile(Temp);
  if (UpgradeReplaceStep) UpgradeReplaceStep();
  if (::rename(Temp.c_str(), Name.c_str()) != 0) {
    SetLastOSErrorFromErrno(errno);
    RaiseError(PELDAN_WRITEERR);
  }
  if (!FlushDiskFolderOf(Name)) RaiseError(PELDAN_WRITEERR);
  if (UpgradeReplaceStep) UpgradeReplaceStep();
  return true;
}

void TDataCursor::UpgradeIndexDefinitions(uint8_t Version, uint16_t FieldCount) {
  TDataEngine& E = GetEngine();
  const bool InMemory = Directory->IsInMemory();
  const std::string Base = Directory->Path() + TableName;
  const std::vector<uint8_t> Area =
      ReadOlderIndexArea(Base + E.TableIndexExtension, InMemory, Version, FieldCount);
  if (Area.empty()) return;
  const TOlderLayout L = LayoutOf(Version);
  const uint32_t Secondary = Area[oOldIndexCount];
  std::array<uint8_t, kIndexFileHeaderSize> Header{};
  std::memcpy(Header.data(), Area.data(), 4);
  Header[TIndexFile::oVersion] = TIndexFile::kTableVersion;
  std::memcpy(&Header[TIndexFile::oSignature], E.SignatureDigest().data(), 16);
  Header[TIndexFile::oNextPage] = 1;
  Header[TIndexFile::oIndexCount] = uint8_t(Secondary);
  std::vector<TIndexDefinition> Definitions(kIndexSlotCount);
  const std::string Step = "Upgrading index definitions for " + TableName;
  for (uint32_t S = 0; S <= Secondary; ++S) {
    const uint8_t* O = Area.data() + oOldIndexDefinitions + S * size_t(L.IndexDefinitionSize);
    const bool Old02 = Version <= 2;
    TIndexDefinition& D = Definitions[S];
    D.SetName(OldText(O, 30));
    D.SetKeyLength(Old02 ? O[31] : Get16(O + 31));
    const uint8_t Descending = O[Old02 ? 32 : 33];
    D.SetDescending(Descending);
    D.SetCaseInsensitive(O[Old02 ? 33 : 34]);
    D.SetUnique(O[Old02 ? 34 : 35] != 0);
    D.SetCompression(Old02 ? 0 : O[36]);
    const uint8_t Keys = std::min<uint8_t>(O[Old02 ? 35 : 37], 16);
    D.SetFieldCount(Keys);
    const uint8_t* Numbers = O + (Old02 ? 36 : 54);
    for (int J = 1; J <= 16; ++J) {
      const uint16_t F = Get16(Numbers + 2 * (J - 1));
      D.SetFieldNumber(J, J <= Keys ? F : 0);
      D.SetFieldFlag(J, Descending ? 1 : 0);
    }
    DoStepProgress(Step, uint16_t(uint64_t(S + 1) * 100 / (Secondary + 1)));
  }
  // From version 3 on the area ends with the full-text index (compression, sixteen field
  // numbers, the parameters' page) and the mark of a default primary index.
  if (Version >= 3 && Area[OlderDefaultPrimaryMark] != 0) Definitions[0].MakeDefaultPrimary();
  TIndexDefinition& Text = Definitions[kTextIndexSlot];
  Text.SetName(kTextIndexName);
  Text.SetKeyLength(uint16_t(kTextIndexKeyLength));
  Text.SetCompression(icFull);
  Text.SetNoKeyStatistics(true);
  if (Version == 5) {
    uint8_t Keys = 0;
    for (int J = 1; J <= 16; ++J) {
      const uint16_t F = Get16(Area.data() + OlderTextIndexFields + 2 * size_t(J - 1));
      if (F == 0) break;
      Text.SetFieldNumber(J, F);
      ++Keys;
    }
    Text.SetFieldCount(Keys);
  }

  const std::string Temp =
      WriteTempFile(Directory->Path(), E.TableIndexTempExtension, InMemory, [&](TEngineFile& Out) {
        Out.WriteBuffer(Header.data(), kIndexFileHeaderSize);
        for (const TIndexDefinition& D : Definitions)
          Out.WriteBuffer(D.Bytes.data(), kIndexDefinitionSize);
      });
  DoLog("Index definitions of " + TableName + " upgraded to latest table version " +
        CurrentVersionText);
  ReplaceWithUpgraded(Temp, Base + E.TableIndexExtension, Base + E.TableIndexUpgradeExtension,
                      InMemory);
}

}  // namespace peldan
