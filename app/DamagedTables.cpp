#include "app/DamagedTables.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "app/ApplicationTables.h"
#include "engine/components/PELDANTable.h"
#include "engine/components/TableDefinitions.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataEngine.h"
#include "engine/storage/DataFile.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/EngineFile.h"
#include "engine/support/CodePage.h"
#include "engine/support/DataTypes.h"
#include "engine/support/MD5.h"
#include "workbench/core/ShellServices.h"

namespace tessary {
namespace {

using peldan::TDataCursor;
using peldan::TFieldDefinition;

// Codes of a table that someone else has open: the engine refuses the exclusive open or the
// deletion of its files.
bool HeldElsewhere(uint16_t Code) {
  return Code == peldan::PELDAN_OSEACCES || Code == peldan::PELDAN_LOCKED ||
         Code == peldan::PELDAN_NEEDEXCLACCESS;
}

// The existing files of the table, as named on disk.
QStringList TableFiles(const QString& Folder, const QString& Table) {
  const peldan::TDataEngine& E = peldan::GetEngine();
  QStringList Wanted;
  for (const std::string* Ext : {&E.TableDataExtension, &E.TableIndexExtension,
                                 &E.TableBlobExtension, &E.TableJournalExtension})
    Wanted << (Table + QString::fromStdString(*Ext)).toLower();
  QStringList Found;
  const QStringList Entries = QDir(Folder).entryList(QDir::Files | QDir::Hidden);
  for (const QString& Name : Entries)
    if (Wanted.contains(Name.toLower())) Found << Name;
  return Found;
}

// The table's file of extension Ext in Folder as named there; empty when there is none.
QString FileOfTable(const QString& Folder, const QString& Table, const std::string& Ext) {
  const QString Wanted = (Table + QString::fromStdString(Ext)).toLower();
  for (const QString& Name : TableFiles(Folder, Table))
    if (Name.toLower() == Wanted) return Name;
  return QString();
}

QString DataFileName(const QString& Folder, const QString& Table) {
  return FileOfTable(Folder, Table, peldan::GetEngine().TableDataExtension);
}

void SyncPath(const QString& Path) {
  const int Fd = ::open(QFile::encodeName(Path).constData(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) throw std::runtime_error("cannot open " + Path.toStdString());
  const int Result = ::fsync(Fd);
  ::close(Fd);
  if (Result != 0) throw std::runtime_error("cannot sync " + Path.toStdString());
}

QString NewDamagedFolder(const QString& Base, const QDateTime& Now) {
  const QString Stem =
      Base + QStringLiteral("DAMAGED_") + Now.toString(QStringLiteral("yyyyMMdd_HHmmss"));
  QString Name = Stem;
  for (int N = 2; QFileInfo::exists(Name); ++N) Name = Stem + QStringLiteral("_%1").arg(N);
  if (!QDir().mkdir(Name)) throw std::runtime_error("cannot create " + Name.toStdString());
  return Name + QLatin1Char('/');
}

// Copies the files into a new dated folder, synced; the folder, or a raise with nothing left.
QString CopyAside(const QString& Base, const QStringList& Files, const QDateTime& Now) {
  const QString Target = NewDamagedFolder(Base, Now);
  try {
    for (const QString& Name : Files) {
      if (!QFile::copy(Base + Name, Target + Name))
        throw std::runtime_error("cannot copy " + (Base + Name).toStdString());
      SyncPath(Target + Name);
    }
    SyncPath(Target);
    SyncPath(Base);
  } catch (...) {
    QDir(Target).removeRecursively();
    throw;
  }
  return Target;
}

[[noreturn]] void RaiseTableError(uint16_t Code, std::string_view Table) {
  peldan::TEngineErrorContext Context;
  Context.ErrorCode = Code;
  Context.Table = std::string(Table);
  throw peldan::EPELDANEngineError(Context, peldan::FormatEngineErrorMessage(Code, Context));
}

// ---- reading a data file with the program's own record layout ----

// Where the fields of one of the application tables lie in its records, as the engine lays
// them out: from offset 25, each field's null byte then its value, the length rounded up to 8.
struct TLayout {
  std::vector<TFieldDefinition> Fields;
  std::vector<std::string> Names;
  std::vector<size_t> Key;  // the primary index's fields; none: the record ID
  uint32_t RecordLength = 0;
  uint64_t DataOffset = 0;

  const TFieldDefinition* Field(std::string_view Name) const {
    for (size_t I = 0; I < Names.size(); ++I)
      if (Names[I] == Name) return &Fields[I];
    return nullptr;
  }
  bool IsCaseTable() const { return Field("CODE") && Field("SEQ"); }
};

std::vector<std::string> SplitFields(const std::string& Text) {
  std::vector<std::string> Out;
  size_t P = 0;
  while (P <= Text.size()) {
    size_t E = Text.find(';', P);
    if (E == std::string::npos) E = Text.size();
    if (E > P) Out.push_back(Text.substr(P, E - P));
    P = E + 1;
  }
  return Out;
}

std::optional<TLayout> LayoutOf(std::string_view Table) {
  const TDefineTable Define = DefinitionOf(Table);
  if (!Define) return std::nullopt;
  peldan::TPELDANTable T(nullptr);
  Define(T);
  TLayout L;
  uint32_t Offset = peldan::RecordHeaderSize;
  for (int I = 0; I < T.FieldDefs().Count(); ++I) {
    peldan::TPELDANFieldDef& D = *T.FieldDefs().Items(I);
    D.SetFieldNo(I + 1);
    TFieldDefinition F{};
    peldan::BuildFieldDefinition(F, D);
    F.PhysicalSize = uint16_t(peldan::CalcFieldPhysicalSize(F));
    F.Offset = uint16_t(Offset);
    Offset += F.PhysicalSize + 1u;
    L.Fields.push_back(F);
    L.Names.push_back(D.Name());
  }
  L.RecordLength = (Offset + 7) / 8 * 8;
  L.DataOffset = peldan::TableHeaderSize + uint64_t(peldan::FieldDefinitionSize) * L.Fields.size();
  for (int I = 0; I < T.IndexDefs().Count(); ++I) {
    const peldan::TPELDANIndexDef& X = *T.IndexDefs().Items(I);
    if (!(X.Options() & peldan::ixPrimary)) continue;
    for (const std::string& Name : SplitFields(X.Fields()))
      for (size_t F = 0; F < L.Names.size(); ++F)
        if (L.Names[F] == Name) L.Key.push_back(F);
  }
  return L;
}

// One slot in use of a data file.
struct TRawRecord {
  uint32_t Slot = 0;  // its physical record number, from 1
  uint32_t ID = 0;
  bool Sound = false;          // its stored hash holds
  std::vector<uint8_t> Bytes;  // RecordLength bytes; a torn last slot is filled with zeros
};

uint16_t Read16(const uint8_t* P) {
  return uint16_t(P[0] | P[1] << 8);
}
uint32_t Read32(const uint8_t* P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

// The header of the data file open on File, read from where it stands (its start); none when
// the file ends within it.
std::optional<peldan::TDataFileHeader> ReadHeader(QFile& File) {
  peldan::TDataFileHeader H{};
  if (File.read(reinterpret_cast<char*>(&H), sizeof H) != qint64(sizeof H)) return std::nullopt;
  return H;
}

// Whether a header gives layout L's record length and field count.
bool HeaderOfLayout(const peldan::TDataFileHeader& H, const TLayout& L) {
  return H.RecordLength == L.RecordLength && H.FieldCount == L.Fields.size();
}

// Every slot in use of the data file at Path, read with layout L, whatever its header says:
// the file is outside data and only its size bounds the reading. With CheckHeader, nothing
// (false) unless the header gives L's record length and field count.
bool ReadRecords(const QString& Path, const TLayout& L, bool CheckHeader,
                 std::vector<TRawRecord>& Out) {
  QFile File(Path);
  if (!File.open(QIODevice::ReadOnly)) return false;
  const qint64 Size = File.size();
  if (CheckHeader) {
    const std::optional<peldan::TDataFileHeader> H = ReadHeader(File);
    if (!H || !HeaderOfLayout(*H, L)) return false;
  }
  if (Size <= qint64(L.DataOffset) || !File.seek(qint64(L.DataOffset))) return true;
  const qint64 Length = L.RecordLength;
  uint32_t Number = 0;
  for (qint64 At = qint64(L.DataOffset); At < Size; At += Length) {
    const QByteArray Slot = File.read(Length);
    ++Number;
    if (Slot.isEmpty()) break;
    const auto* B = reinterpret_cast<const uint8_t*>(Slot.constData());
    // A free slot, or one never written (a file grown ahead of its records), holds no record.
    if (B[0] == peldan::TRecord::FreeSlot ||
        std::all_of(B, B + Slot.size(), [](uint8_t V) { return V == 0; }))
      continue;
    TRawRecord R;
    R.Slot = Number;
    R.Bytes.assign(size_t(Length), 0);
    std::memcpy(R.Bytes.data(), B, size_t(Slot.size()));
    if (Slot.size() == Length) {
      R.ID = Read32(B + 5);
      peldan::TMD5Digest Digest;
      peldan::MD5OfBuffer(B + peldan::RecordHeaderSize, size_t(Length) - peldan::RecordHeaderSize,
                          Digest);
      R.Sound = std::memcmp(Digest.data(), B + 9, Digest.size()) == 0;
    }
    Out.push_back(std::move(R));
  }
  return true;
}

// The record count the header of the data file at Path gives, when the header is one of
// layout L.
std::optional<uint32_t> CountedRecords(const QString& Path, const TLayout& L) {
  QFile File(Path);
  if (!File.open(QIODevice::ReadOnly)) return std::nullopt;
  const std::optional<peldan::TDataFileHeader> H = ReadHeader(File);
  if (!H || !HeaderOfLayout(*H, L)) return std::nullopt;
  // Copied out first: the packed header's field cannot bind the optional's reference.
  const uint32_t Count = H->RecordCount;
  return Count;
}

// A field's value bytes when its null byte says it has one.
const uint8_t* ValueOf(const TLayout& L, const TRawRecord& R, std::string_view Name) {
  const TFieldDefinition* F = L.Field(Name);
  if (!F || size_t(F->Offset) + 1u + F->PhysicalSize > R.Bytes.size()) return nullptr;
  return R.Bytes[F->Offset] == 1 ? R.Bytes.data() + F->Offset + 1 : nullptr;
}

std::optional<int32_t> SmallintOf(const TLayout& L, const TRawRecord& R, std::string_view Name) {
  const uint8_t* V = ValueOf(L, R, Name);
  if (!V) return std::nullopt;
  return int16_t(Read16(V));
}

// Empty when it is not text of the code page.
QString TextOf(const TLayout& L, const TRawRecord& R, std::string_view Name) {
  const uint8_t* V = ValueOf(L, R, Name);
  if (!V) return QString();
  const size_t Size = L.Field(Name)->PhysicalSize;
  const auto* Text = reinterpret_cast<const char*>(V);
  bool Ok = true;
  const std::string Utf8 = peldan::Cp932ToUtf8(std::string_view(Text, strnlen(Text, Size)), &Ok);
  return Ok ? QString::fromStdString(Utf8) : QString();
}

// What tells a record from the others of its table: its primary key, else its ID.
std::string KeyOf(const TLayout& L, const TRawRecord& R) {
  std::string Key;
  if (L.Key.empty()) return std::string(reinterpret_cast<const char*>(R.Bytes.data() + 5), 4);
  for (size_t F : L.Key) {
    const TFieldDefinition& D = L.Fields[F];
    Key.append(reinterpret_cast<const char*>(R.Bytes.data() + D.Offset), D.PhysicalSize + 1u);
  }
  return Key;
}

using TCaseNames = std::map<std::pair<int32_t, int32_t>, QString>;

// The debtors of the sound cases in the case table's data file of Folder.
TCaseNames CaseNames(const QString& Folder) {
  TCaseNames Names;
  const QString Table = QString::fromUtf8(kSinseiT13.data(), qsizetype(kSinseiT13.size()));
  const QString File = DataFileName(Folder, Table);
  const std::optional<TLayout> L = LayoutOf(kSinseiT13);
  std::vector<TRawRecord> Records;
  if (File.isEmpty() || !ReadRecords(Folder + File, *L, true, Records)) return Names;
  for (const TRawRecord& R : Records) {
    const auto Code = SmallintOf(*L, R, "CODE"), Seq = SmallintOf(*L, R, "SEQ");
    if (R.Sound && Code && Seq) Names[{*Code, *Seq}] = TextOf(*L, R, "NAME");
  }
  return Names;
}

// The case a record belongs to, as far as it can be read: a case record names its debtor
// itself, a history row through the case table.
TDamagedCase CaseOf(const TLayout& L, const TRawRecord& R, const TCaseNames& Names) {
  TDamagedCase C;
  const auto Code = SmallintOf(L, R, "CODE"), Seq = SmallintOf(L, R, "SEQ");
  if (!Code || !Seq || *Seq < 0) return C;
  C.Seq = *Seq;
  if (L.Field("NAME")) {
    C.Name = TextOf(L, R, "NAME");
  } else if (const auto It = Names.find({*Code, *Seq}); It != Names.end()) {
    C.Name = It->second;
  }
  return C;
}

void AddCase(std::vector<TDamagedCase>& Cases, const TDamagedCase& C) {
  if (std::find(Cases.begin(), Cases.end(), C) == Cases.end()) Cases.push_back(C);
}

void SortCases(std::vector<TDamagedCase>& Cases) {
  std::stable_sort(Cases.begin(), Cases.end(), [](const TDamagedCase& A, const TDamagedCase& B) {
    return uint32_t(A.Seq) < uint32_t(B.Seq);  // unreadable numbers last
  });
}

// The primary key's values of a record, when every field of it is a smallint that is set:
// what the case tables' keys are made of.
std::optional<std::vector<int32_t>> KeyValuesOf(const TLayout& L, const TRawRecord& R) {
  std::vector<int32_t> Values;
  for (size_t F : L.Key) {
    if (L.Fields[F].DataType != peldan::dtSmallInt) return std::nullopt;
    const auto V = SmallintOf(L, R, L.Names[F]);
    if (!V) return std::nullopt;
    Values.push_back(*V);
  }
  return Values;
}

// The same from a key of the primary index: each field its null byte, then the smallint
// big-endian with the top bit inverted.
std::optional<std::vector<int32_t>> KeyValuesOf(const TLayout& L, const std::vector<uint8_t>& Key) {
  std::vector<int32_t> Values;
  size_t At = 0;
  for (size_t F : L.Key) {
    if (L.Fields[F].DataType != peldan::dtSmallInt || At + 3 > Key.size() || Key[At] == 0)
      return std::nullopt;
    Values.push_back(int32_t(int16_t(uint16_t(Key[At + 1] << 8 | Key[At + 2]) ^ 0x8000)));
    At += 3;
  }
  if (L.Key.empty()) return std::nullopt;
  return Values;
}

// The case a key's values name: the program's code and a case number.
std::optional<std::pair<int32_t, int32_t>> CaseOfValues(
    const std::optional<std::vector<int32_t>>& V) {
  if (!V || V->size() < 2 || (*V)[0] != CaseCode || (*V)[1] < 0) return std::nullopt;
  return std::make_pair((*V)[0], (*V)[1]);
}

void AddLostCase(const std::pair<int32_t, int32_t>& Case, const TCaseNames& Names,
                 TDamageReport& Report) {
  // Once a case: a torn record of it may have named its debtor already.
  if (std::any_of(Report.Lost.begin(), Report.Lost.end(),
                  [&](const TDamagedCase& C) { return C.Seq == Case.second; }))
    return;
  TDamagedCase C;
  C.Seq = Case.second;
  if (const auto It = Names.find(Case); It != Names.end()) C.Name = It->second;
  Report.Lost.push_back(C);
}

// Whose records the repair changed or lost. A record the old index named by a key the rebuilt
// index no longer has went with that key: the case is the key's, whatever the damaged bytes
// say now. Any other record changed or dropped is named by its own fields, before the repair
// when it was dropped; one whose case cannot be read is counted as lost with its case unknown.
void ReportRepair(const TLayout& L, const std::vector<TRawRecord>& Before,
                  const std::vector<TRawRecord>& After,
                  const std::vector<peldan::TRepairedRecord>& Repaired,
                  const std::vector<peldan::TLostPrimaryKey>& LostKeys, const TCaseNames& Names,
                  TDamageReport& Report) {
  std::map<uint32_t, const TRawRecord*> Was, Is;
  for (const TRawRecord& R : Before) Was[R.Slot] = &R;
  for (const TRawRecord& R : After) Is[R.Slot] = &R;
  std::set<uint32_t> Named, Unknown;
  for (const peldan::TLostPrimaryKey& K : LostKeys) {
    Named.insert(K.Slot);
    if (const auto Case = CaseOfValues(KeyValuesOf(L, K.Key)))
      AddLostCase(*Case, Names, Report);
    else
      Unknown.insert(K.Slot);
  }
  auto Name = [&](const TRawRecord* R, uint32_t Slot, std::vector<TDamagedCase>& Into) {
    if (Named.count(Slot)) return;
    const TDamagedCase C = R ? CaseOf(L, *R, Names) : TDamagedCase();
    if (C.Seq < 0)
      Unknown.insert(Slot);
    else
      AddCase(Into, C);
  };
  // Records whose hash did not hold: kept (and so changed) or gone.
  std::set<std::string> Kept;
  for (const TRawRecord& R : After) Kept.insert(KeyOf(L, R));
  for (const TRawRecord& R : Before) {
    const bool Still = Kept.count(KeyOf(L, R)) > 0;
    if (!Still || !R.Sound) Name(&R, R.Slot, Still ? Report.Changed : Report.Lost);
  }
  // What the engine names besides: a record it changed as it is now, one it dropped as it was.
  for (const peldan::TRepairedRecord& R : Repaired) {
    const auto& From = R.Dropped ? Was : Is;
    const auto It = From.find(R.Slot);
    Name(It == From.end() ? nullptr : It->second, R.Slot, R.Dropped ? Report.Lost : Report.Changed);
  }
  Report.UnknownLost += int(Unknown.size());
}

// The cases whose history rows (the history table's data file in Folder) name a case the case
// table's data file no longer holds whole: the history still tells which cases were there.
void AddCasesOnlyInHistory(const QString& Folder, const TCaseNames& Names, TDamageReport& Report) {
  const QString History = QString::fromUtf8(kSinseiT32.data(), qsizetype(kSinseiT32.size()));
  const QString File = DataFileName(Folder, History);
  const std::optional<TLayout> L = LayoutOf(kSinseiT32);
  std::vector<TRawRecord> Rows;
  if (File.isEmpty() || !ReadRecords(Folder + File, *L, true, Rows)) return;
  const TCaseNames Cases = CaseNames(Folder);
  for (const TRawRecord& R : Rows) {
    const auto Code = SmallintOf(*L, R, "CODE"), Seq = SmallintOf(*L, R, "SEQ");
    if (R.Sound && Code && Seq && *Seq >= 0 && !Cases.count({*Code, *Seq}))
      AddLostCase({*Code, *Seq}, Names, Report);
  }
}

// The indexes the program defines for the table: the primary one first (empty for the built-in
// one), then the secondary ones; none for a table that is not the program's.
std::vector<peldan::TIndexDefinition> ExpectedIndexesOf(std::string_view Table) {
  const TDefineTable Define = DefinitionOf(Table);
  if (!Define) return {};
  peldan::TPELDANTable T(nullptr);
  Define(T);
  for (int I = 0; I < T.FieldDefs().Count(); ++I) T.FieldDefs().Items(I)->SetFieldNo(I + 1);
  std::vector<peldan::TIndexDefinition> Indexes(1);
  for (int I = 0; I < T.IndexDefs().Count(); ++I) {
    const peldan::TPELDANIndexDef& X = *T.IndexDefs().Items(I);
    peldan::TIndexDefinition D;
    peldan::BuildIndexDefinition(D, T.FieldDefs(), X);
    if (X.Options() & peldan::ixPrimary)
      Indexes[0] = D;
    else
      Indexes.push_back(D);
  }
  return Indexes;
}

// Whether the table's data file gives the record length and field count of its definition.
bool LaidOutAsDefined(peldan::TDataDirectory& Folder, std::string_view Table) {
  const std::optional<TLayout> Layout = LayoutOf(Table);
  const QString Base = QString::fromStdString(Folder.Path());
  const QString Data = DataFileName(Base, QString::fromUtf8(Table.data(), qsizetype(Table.size())));
  if (!Layout || Data.isEmpty()) return false;
  QFile File(Base + Data);
  if (!File.open(QIODevice::ReadOnly)) return false;
  const std::optional<peldan::TDataFileHeader> H = ReadHeader(File);
  return H && HeaderOfLayout(*H, *Layout);
}

// The program's definition of a table on a component, its fields numbered from 1.
void DefineNumbered(peldan::TPELDANTable& T, TDefineTable Define) {
  Define(T);
  for (int I = 0; I < T.FieldDefs().Count(); ++I) T.FieldDefs().Items(I)->SetFieldNo(I + 1);
}

enum class TFieldsFound {
  AsDefined,
  // A field the engine's header repair renamed or changed: only the program's definition gives
  // its name and type back.
  Repaired,
  // Fields other than the program's that no repair made, or another field count: an older case
  // table for the upgrade, a newer version's added or wider fields, a field someone altered.
  // Their records are not of the program's layout, so a table made anew from it could not take
  // them.
  Other
};

// The name the engine's header repair gives a field whose name it cannot read, or none.
bool NameOfRepair(std::string_view Name) {
  constexpr std::string_view Given = "Repaired_Fld";
  return Name.empty() ||
         (Name.size() >= Given.size() &&
          std::equal(Given.begin(), Given.end(), Name.begin(), [](char A, char B) {
            auto Fold = [](char C) { return C >= 'A' && C <= 'Z' ? char(C + 32) : C; };
            return Fold(A) == Fold(B);
          }));
}

// The field definitions the header of the data file at Path holds, as they are: none when the
// header cannot tell them.
std::vector<TFieldDefinition> FieldsInFile(const QString& Path) {
  QFile File(Path);
  if (!File.open(QIODevice::ReadOnly)) return {};
  const std::optional<peldan::TDataFileHeader> H = ReadHeader(File);
  if (!H) return {};
  const uint16_t Count = H->FieldCount;
  const qint64 Size = qint64(Count) * peldan::FieldDefinitionSize;
  if (peldan::TableHeaderSize + Size > File.size()) return {};
  const QByteArray Bytes = File.read(Size);
  if (Bytes.size() != Size) return {};
  std::vector<TFieldDefinition> Fields(Count);
  for (size_t I = 0; I < Fields.size(); ++I)
    std::memcpy(&Fields[I], Bytes.constData() + I * peldan::FieldDefinitionSize,
                sizeof(TFieldDefinition));
  return Fields;
}

// The fields of the table open on C against the program's definition of Table. Before: the
// fields the file held before a repair just run, whose own changes then tell too.
TFieldsFound FieldsFound(TDataCursor& C, std::string_view Table,
                         const std::vector<TFieldDefinition>* Before = nullptr) {
  const TDefineTable Define = DefinitionOf(Table);
  if (!Define) return TFieldsFound::AsDefined;
  peldan::TPELDANTable Wanted(nullptr);
  DefineNumbered(Wanted, Define);
  auto& Fields = Wanted.FieldDefs();
  // A repair never changes the count: a table of another count is an older or a newer one,
  // whose records a table made anew from the program's layout could not take.
  const uint32_t Count = C.Table->GetFieldCount();
  if (Count != uint32_t(Fields.Count())) return TFieldsFound::Other;
  for (uint32_t N = 1; N <= Count; ++N) {
    const TFieldDefinition* Stored = C.Table->FindFieldByNumber(N);
    if (!Stored || NameOfRepair(Stored->Name.View())) return TFieldsFound::Repaired;
  }
  bool Defined = true;
  for (int I = 0; I < Fields.Count(); ++I) {
    TFieldDefinition Expected{};
    peldan::BuildFieldDefinition(Expected, *Fields.Items(I));
    const TFieldDefinition& Stored = *C.Table->FindFieldByNumber(uint32_t(I + 1));
    if (Stored.DataType == Expected.DataType && Stored.Size == Expected.Size &&
        QString::fromStdString(Stored.Name.Get())
                .compare(QString::fromStdString(Expected.Name.Get()), Qt::CaseInsensitive) == 0)
      continue;
    Defined = false;
    // Not as defined, and the repair made it so.
    if (Before && size_t(I) < Before->size()) {
      const TFieldDefinition& Was = (*Before)[size_t(I)];
      if (Was.Name.View() != Stored.Name.View() || Was.DataType != Stored.DataType ||
          Was.Size != Stored.Size)
        return TFieldsFound::Repaired;
    }
  }
  return Defined ? TFieldsFound::AsDefined : TFieldsFound::Other;
}

// Runs a verification or repair on an exclusive cursor of the table.
template <class F>
auto WithExclusiveCursor(peldan::TDataDirectory& Folder, std::string_view Table, F&& Body) {
  struct TCursor {
    TDataCursor* C;
    ~TCursor() { TDataCursor::Destroy(C); }
  } Cursor{TDataCursor::Create(&Folder)};
  Cursor.C->SetTableName(Table);
  Cursor.C->Exclusive = true;
  // The program knows the indexes of its tables even when their index file is lost; not those
  // of an older layout that the upgrade has yet to take on.
  if (LaidOutAsDefined(Folder, Table)) Cursor.C->ExpectedIndexes = ExpectedIndexesOf(Table);
  return Body(*Cursor.C);
}

void PutBackRepairCopy(const QString& Base, const QString& Table, QString Copy) {
  if (!Copy.endsWith(QLatin1Char('/'))) Copy += QLatin1Char('/');
  const QStringList Kept = TableFiles(Copy, Table);
  if (!QFileInfo(Copy).isDir() || DataFileName(Copy, Table).isEmpty()) return;
  try {
    for (const QString& Name : TableFiles(Base, Table))
      if (!Kept.contains(Name) && !QFile::remove(Base + Name))
        throw std::runtime_error("cannot remove " + (Base + Name).toStdString());
    for (const QString& Name : Kept) {
      const QString Temp = Base + Name + QStringLiteral(".back");
      QFile::remove(Temp);
      if (!QFile::copy(Copy + Name, Temp))
        throw std::runtime_error("cannot copy " + (Copy + Name).toStdString());
      SyncPath(Temp);
      QFile::remove(Base + Name);
      if (!QFile::rename(Temp, Base + Name))
        throw std::runtime_error("cannot put back " + (Base + Name).toStdString());
    }
    SyncPath(Base);
  } catch (const std::exception&) {
    // Whatever is left, the copy stays for the user.
    return;
  }
  QDir(Copy).removeRecursively();
}

bool Verifies(peldan::TDataDirectory& Folder, std::string_view Table) {
  return WithExclusiveCursor(Folder, Table, [](TDataCursor& C) { return C.RepairTable(true); });
}

}  // namespace

TTableRepair RepairDamagedTable(peldan::TDataDirectory& Folder, const QString& Table,
                                bool RebuildIndex, TDamageReport& Report) {
  const QString Base = QString::fromStdString(Folder.Path());
  const std::string Name = Table.toStdString();
  const std::optional<TLayout> Layout = LayoutOf(Name);
  const QString Data = DataFileName(Base, Table);
  // What the records were, when the file is laid out as the program defines the table.
  std::vector<TRawRecord> Before;
  const bool Scanned = Layout && !Data.isEmpty() && ReadRecords(Base + Data, *Layout, true, Before);
  const std::vector<TFieldDefinition> FieldsBefore =
      Data.isEmpty() ? std::vector<TFieldDefinition>() : FieldsInFile(Base + Data);
  const TCaseNames Names = Layout && Layout->IsCaseTable() ? CaseNames(Base) : TCaseNames();

  TTableRepair Result = TTableRepair::Failed;
  std::vector<peldan::TRepairedRecord> Repaired;
  std::vector<peldan::TLostPrimaryKey> LostKeys;
  // Records a crash took off the file's end, whichever process's open cut them.
  peldan::TTableCut Cut;
  QString Copy;
  WithExclusiveCursor(Folder, Name, [&](TDataCursor& C) {
    try {
      C.RepairTable(false, false, false, false, RebuildIndex, false);
      Copy = QString::fromStdString(C.RepairCopyFolder());
      // The engine copied the files aside before it changed anything.
      Report.Folder = QString::fromStdString(C.RepairCopyFolder());
      if (!Report.Folder.isEmpty() && !Report.Folder.endsWith(QLatin1Char('/')))
        Report.Folder += QLatin1Char('/');
      Repaired = C.RepairedRecords();
      LostKeys = C.LostPrimaryKeys();
      Cut = C.TableCut();
      // A repair that leaves findings behind did not make the table sound.
      if (C.RepairTable(true)) Result = TTableRepair::Done;
    } catch (const peldan::EPELDANEngineError& E) {
      if (HeldElsewhere(E.ErrorCode)) Result = TTableRepair::InUse;
    } catch (const std::exception&) {
    }
    if (Copy.isEmpty()) Copy = QString::fromStdString(C.RepairCopyFolder());
  });
  // A header repair names a field it cannot read anew (or changes its size) and verifies sound;
  // the program's name and type come back only by making the table anew from its definition,
  // with its rows.
  if (Result == TTableRepair::Done) {
    try {
      if (WithExclusiveCursor(Folder, Name, [&](TDataCursor& C) {
            C.Open();
            const TFieldsFound Found = FieldsFound(C, Name, &FieldsBefore);
            C.Close();
            return Found;
          }) == TFieldsFound::Repaired)
        Result = TTableRepair::Failed;
    } catch (const peldan::EPELDANEngineError& E) {
      Result = HeldElsewhere(E.ErrorCode) ? TTableRepair::InUse : TTableRepair::Failed;
    }
  }
  // A repair that could not make the table sound may have changed records on its way (a field
  // of no size emptied in every one): the files go back as they were, from the engine's copy,
  // for the salvage that follows to read them whole. The copy goes once they are back.
  if (Result == TTableRepair::Failed && !Copy.isEmpty()) PutBackRepairCopy(Base, Table, Copy);
  if (Result != TTableRepair::Done || !Scanned) return Result;
  std::vector<TRawRecord> After;
  if (!ReadRecords(Base + DataFileName(Base, Table), *Layout, true, After)) return Result;
  if (Layout->IsCaseTable()) {
    ReportRepair(*Layout, Before, After, Repaired, LostKeys, Names, Report);
    const size_t Named = Report.Lost.size();
    if (Layout->Field("NAME")) AddCasesOnlyInHistory(Base, Names, Report);
    // The records the cut took that neither the old index nor the history names: their cases
    // are unknown (a case record names one case, found in the history).
    if (Cut.Pending && Cut.CountedRecords > Cut.KeptRecords) {
      int64_t Unnamed =
          int64_t(Cut.CountedRecords - Cut.KeptRecords) - int64_t(Report.Lost.size() - Named);
      for (const peldan::TLostPrimaryKey& K : LostKeys)
        if (K.Slot > Cut.KeptSlots) --Unnamed;
      Report.UnknownLost += int(std::max<int64_t>(0, Unnamed));
    }
    SortCases(Report.Changed);
    SortCases(Report.Lost);
  }
  return Result;
}

TTableRepair SalvageDamagedTable(peldan::TDataDirectory& Folder, const std::string& DatabaseName,
                                 const QString& Table, const QDateTime& Now,
                                 TDamageReport& Report) {
  const std::string Name = Table.toStdString();
  const std::optional<TLayout> Layout = LayoutOf(Name);
  const TDefineTable Define = DefinitionOf(Name);
  if (!Layout || !Define) return TTableRepair::Failed;
  const QString Base = QString::fromStdString(Folder.Path());
  const QString Data = DataFileName(Base, Table);
  const TTableRepair Aside = SetAsideDamagedTable(Folder, Table, Now, Report.Folder);
  if (Aside != TTableRepair::Done) return Aside;

  std::vector<TRawRecord> Records;
  if (!Data.isEmpty()) ReadRecords(Report.Folder + Data, *Layout, false, Records);
  const TCaseNames Names = Layout->IsCaseTable() ? CaseNames(Base) : TCaseNames();
  std::vector<const TRawRecord*> Left;
  std::set<std::vector<int32_t>> CarriedKeys;
  uint32_t PageSize = 0;

  {
    peldan::TPELDANTable New(nullptr);
    New.SetDatabaseName(DatabaseName);
    New.SetTableName(Name + peldan::GetEngine().TableDataExtension);
    Define(New);
    CreateApplicationTable(New);
  }
  WithExclusiveCursor(Folder, Name, [&](TDataCursor& C) {
    C.Open();
    // The new table must lay its records out as they were read.
    if (C.Table->GetRecordSize() != Layout->RecordLength ||
        C.Table->GetFieldCount() != Layout->Fields.size())
      throw std::logic_error("the table " + Name + " is not laid out as its definition");
    PageSize = C.Table->GetIndexPageSize();
    std::vector<uint8_t> Record(std::max<size_t>(C.RecordSize, Layout->RecordLength), 0);
    for (const TRawRecord& R : Records) {
      if (!R.Sound) {
        Left.push_back(&R);
        continue;
      }
      std::fill(Record.begin(), Record.end(), 0);
      std::memcpy(Record.data(), R.Bytes.data(), Layout->RecordLength);
      try {
        C.AppendRecord(Record.data(), false);
        ++Report.Carried;
        if (const auto Key = KeyValuesOf(*Layout, R)) CarriedKeys.insert(*Key);
      } catch (const peldan::EPELDANEngineError&) {
        // Two whole records of one key: the second stays in the copy only.
        Left.push_back(&R);
      }
    }
    C.FlushBuffers(true, false, true, true, true);
    C.FlushOSBuffers();
    C.Close();
  });

  // What went: the records read and left behind, and those the old index or the old header
  // still count though the data file no longer holds them (a file cut to nothing holds none).
  // The old index names their cases by its keys, the records left by their own fields.
  const QString OldIndex =
      FileOfTable(Report.Folder, Table, peldan::GetEngine().TableIndexExtension);
  const std::vector<std::vector<uint8_t>> OldKeys =
      OldIndex.isEmpty()
          ? std::vector<std::vector<uint8_t>>()
          : TDataCursor::PrimaryKeysInIndexFile((Report.Folder + OldIndex).toStdString(), PageSize);
  const std::optional<uint32_t> OldCount =
      Data.isEmpty() ? std::nullopt : CountedRecords(Report.Folder + Data, *Layout);
  int64_t Lost = int64_t(Left.size());
  Lost = std::max(Lost, int64_t(OldKeys.size()) - Report.Carried);
  if (OldCount) Lost = std::max(Lost, int64_t(*OldCount) - Report.Carried);
  Report.NotCarried = int(Lost);
  if (Layout->IsCaseTable()) {
    // A case record left behind may still tell its debtor.
    TCaseNames Debtors = Names;
    for (const TRawRecord* R : Left)
      if (const auto Case = CaseOfValues(KeyValuesOf(*Layout, *R)))
        if (const TDamagedCase C = CaseOf(*Layout, *R, Names); !C.Name.isEmpty())
          Debtors.emplace(*Case, C.Name);
    std::set<std::vector<int32_t>> Named;
    for (const std::vector<uint8_t>& Key : OldKeys) {
      const auto Values = KeyValuesOf(*Layout, Key);
      if (!Values || CarriedKeys.count(*Values)) continue;
      if (const auto Case = CaseOfValues(Values)) {
        AddLostCase(*Case, Debtors, Report);
        Named.insert(*Values);
      }
    }
    int64_t NamedRows = int64_t(Named.size());
    for (const TRawRecord* R : Left) {
      const auto Values = KeyValuesOf(*Layout, *R);
      if (Values && Named.count(*Values)) continue;
      const TDamagedCase Case = CaseOf(*Layout, *R, Names);
      if (Case.Seq < 0) continue;
      AddCase(Report.Lost, Case);
      ++NamedRows;
    }
    // A case only the history still names is one case record lost, not one more unknown.
    const size_t Before = Report.Lost.size();
    if (Layout->Field("NAME")) AddCasesOnlyInHistory(Base, Names, Report);
    NamedRows += int64_t(Report.Lost.size() - Before);
    Report.UnknownLost += int(std::max<int64_t>(0, Lost - NamedRows));
    SortCases(Report.Lost);
  }
  return TTableRepair::Done;
}

TTableRepair SetAsideDamagedTable(peldan::TDataDirectory& Folder, const QString& Table,
                                  const QDateTime& Now, QString& Saved) {
  const QString Base = QString::fromStdString(Folder.Path());
  const QStringList Files = TableFiles(Base, Table);
  const QString Target = CopyAside(Base, Files, Now);
  try {
    try {
      Folder.DeleteTable(Table.toStdString());
    } catch (const peldan::EPELDANEngineError& E) {
      if (E.ErrorCode != peldan::PELDAN_OSENOENT) throw;
      // A file of the table was missing already: the rest go one by one, still through the
      // engine, which refuses a file someone holds.
      for (const QString& Name : TableFiles(Base, Table)) {
        peldan::TEngineFile F;
        F.FileName = (Base + Name).toStdString();
        F.DeleteFile();
      }
    }
  } catch (const peldan::EPELDANEngineError& E) {
    if (!HeldElsewhere(E.ErrorCode)) throw;
    if (TableFiles(Base, Table).size() == Files.size()) QDir(Target).removeRecursively();
    return TTableRepair::InUse;
  }
  Saved = Target;
  return TTableRepair::Done;
}

TTableCheck CheckApplicationTable(peldan::TDataDirectory& Folder, std::string_view Table) {
  const TDefineTable Define = DefinitionOf(Table);
  if (!Define) return TTableCheck::Sound;
  peldan::TPELDANTable Wanted(nullptr);
  DefineNumbered(Wanted, Define);
  auto& Fields = Wanted.FieldDefs();
  const peldan::TPELDANIndexDef* Primary = nullptr;
  for (int I = 0; I < Wanted.IndexDefs().Count(); ++I)
    if (Wanted.IndexDefs().Items(I)->Options() & peldan::ixPrimary)
      Primary = Wanted.IndexDefs().Items(I);

  TTableCheck Result = TTableCheck::Sound;
  TFieldsFound Found = TFieldsFound::AsDefined;
  try {
    WithExclusiveCursor(Folder, Table, [&](TDataCursor& C) {
      C.Open();
      Found = FieldsFound(C, Table);
      const bool Ours = Found == TFieldsFound::AsDefined;
      // A lost index file comes back with the built-in primary index only.
      if (Ours && Primary && C.Table->HasDefaultPrimaryIndex()) {
        peldan::TIndexDefinition Definition;
        peldan::BuildIndexDefinition(Definition, Fields, *Primary);
        C.AddPrimaryIndex(Definition, false);
        Result = TTableCheck::IndexRestored;
      }
      C.Close();
    });
    // Other sound fields are used as they are (an older case table is the upgrade's); one a
    // repair renamed is made anew by the handler.
    if (Found == TFieldsFound::Other) return Result;
    if (Found == TFieldsFound::Repaired) RaiseTableError(peldan::PELDAN_HEADERCORRUPT, Table);
    if (Verifies(Folder, Table)) return Result;
  } catch (const peldan::EPELDANEngineError& E) {
    if (HeldElsewhere(E.ErrorCode)) return TTableCheck::InUse;
    // Two records of one key cannot take the primary index: the repair's to mend.
    if (E.ErrorCode == peldan::PELDAN_KEYVIOL) RaiseTableError(peldan::PELDAN_INDEXCORRUPT, Table);
    // A table a crash cut short is refused until a repair, whichever process cut it: the
    // refusal itself goes to the handler, which tells a cut as a cut and whose repair names
    // what went by the old index's keys.
    throw;
  }
  // Which of the two the handler is told decides whether it looks for changed cases.
  const QString Base = QString::fromStdString(Folder.Path());
  const QString Data = DataFileName(Base, QString::fromUtf8(Table.data(), qsizetype(Table.size())));
  const std::optional<TLayout> Layout = LayoutOf(Table);
  std::vector<TRawRecord> Records;
  if (!Data.isEmpty() && ReadRecords(Base + Data, *Layout, true, Records))
    for (const TRawRecord& R : Records)
      if (!R.Sound) RaiseTableError(peldan::PELDAN_FILECORRUPT, Table);
  RaiseTableError(peldan::PELDAN_INDEXCORRUPT, Table);
}

}  // namespace tessary
