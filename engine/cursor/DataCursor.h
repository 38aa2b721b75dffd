#pragma once
// The engine's handle on one table for one user of it. Several cursors share one open table:
// the table holds files, caches and locks, the cursor what belongs to one reader (name and open
// mode, its own copy of the field definitions, active index and position, range, filters, record
// buffers, callbacks). In a remote session every operation that talks to the server goes through
// the cursor's TCursorRemote instead.
//
// A cursor belongs to its folder, which owns it from Create on; Destroy takes it back and frees
// it. Outside the process a cursor is known by its safe-object handle only. One thread uses a
// cursor at a time.
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/cursor/CursorAttachment.h"
#include "engine/cursor/CursorRemote.h"
#include "engine/cursor/KeyLayout.h"
#include "engine/cursor/TableDefinition.h"
#include "engine/expr/ExpressionOwner.h"
#include "engine/expr/ExpressionParser.h"
#include "engine/expr/ExpressionVerifier.h"
#include "engine/storage/BlobBuffer.h"
#include "engine/storage/BlobFile.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/DataTable.h"
#include "engine/storage/EngineHooks.h"
#include "engine/storage/Page.h"
#include "engine/support/LocaleList.h"
#include "engine/support/RecordsBitmap.h"
#include "engine/support/SafeObject.h"

namespace peldan {

struct TFilter;

inline constexpr uint16_t MaxCursorFields = 1024;
inline constexpr size_t MaxCursorTableNameLength = 60;
inline constexpr uint32_t MaxPathLevels = 64;
// A non-unique key: the key fields (at most 4,106 bytes) and the 4-byte record-ID suffix.
inline constexpr uint32_t RangeKeySize = kMaxKeyLength + kKeySuffixLength;
inline constexpr uint8_t NoIndexSelected = 128;

// N values of T, all value-initialized, made on the first change: a cursor is made for every
// table a statement reads, and most never set a range, place on an appended key or remove a
// key, which the larger of these serve. Reading before any change sees the initial values.
template <class T, std::size_t N>
class TLazyArray {
 public:
  TLazyArray() = default;
  TLazyArray(const TLazyArray& Other) {
    if (Other.FValues) FValues = std::make_unique<std::array<T, N>>(*Other.FValues);
  }
  TLazyArray& operator=(const TLazyArray& Other) {
    if (this == &Other) return *this;
    if (!Other.FValues)
      FValues.reset();
    else if (FValues)
      *FValues = *Other.FValues;
    else
      FValues = std::make_unique<std::array<T, N>>(*Other.FValues);
    return *this;
  }
  TLazyArray(TLazyArray&&) noexcept = default;
  TLazyArray& operator=(TLazyArray&&) noexcept = default;

  static constexpr std::size_t size() { return N; }
  // False while every value is still the initial one, untouched.
  bool Made() const { return FValues != nullptr; }
  T* data() { return Values().data(); }
  const T* data() const { return FValues ? FValues->data() : Initial().data(); }
  T& operator[](std::size_t I) { return Values()[I]; }
  const T& operator[](std::size_t I) const { return FValues ? (*FValues)[I] : Initial()[I]; }
  void fill(const T& V) { Values().fill(V); }

 private:
  std::array<T, N>& Values() {
    if (!FValues) FValues = std::make_unique<std::array<T, N>>();
    return *FValues;
  }
  static const std::array<T, N>& Initial() {
    static const std::array<T, N> Values{};
    return Values;
  }
  std::unique_ptr<std::array<T, N>> FValues;
};
inline constexpr uint8_t NaturalOrderIndex = 255;

// Long operations report through these; each is cleared when the cursor closes.
using TStepProgressCallback = std::function<void(const std::string& Message, uint16_t Percent)>;
using TLogCallback = std::function<void(const std::string& Message)>;
using TProgressCallback = std::function<void(uint16_t Percent)>;
// Asked whether alter table may go on losing data; may change both flags.
using TDataLostCallback = std::function<void(uint8_t Cause, const std::string& Message,
                                             bool& Continue, bool& StopAsking)>;

// One record a repair changed in place or dropped.
struct TRepairedRecord {
  int32_t RecordID;
  bool Dropped;
  uint32_t Slot;  // its physical record number
};

// A key the primary index held before a repair rebuilt it, for a record the repair did not keep
// under that key, and the physical record the entry led to.
struct TLostPrimaryKey {
  std::vector<uint8_t> Key;
  uint32_t Slot;
  friend bool operator==(const TLostPrimaryKey&, const TLostPrimaryKey&) = default;
};

// The steps of a write to take back when it fails (CursorEditing.cpp).
class TUndoList;

class TDataCursor : public TSafeObject, public TDirectoryCursor {
 public:
  // A new closed cursor, registered with (and owned by) Folder. In a remote session the server's
  // cursor is made at once unless DeferRemote (the SQL engine hands the handle over later).
  static TDataCursor* Create(TDataDirectory* Folder, bool DeferRemote = false);
  // Takes the cursor back from its folder and frees it; a cursor the folder is freeing anyway is
  // left to the folder.
  static void Destroy(TDataCursor* Cursor);
  ~TDataCursor() override;

  // Closes the cursor and frees what it owns; the folder calls it for cursors still registered.
  void FreeCursor() override;
  void SetCallbackData(void* Data) override { CallbackData = Data; }

  // Names: the table name loses folder and data-file extension and is cut to 60 characters;
  // FileName (the name messages use when set) is shortened the same way.
  void SetTableName(std::string_view Name);
  void SetFileName(std::string_view Name);
  std::string GetDisplayName() const;
  std::string GetDatabaseName() const;

  void Open(bool ReplyPending = false, bool TableAttached = false);
  void Close(bool Release = true);
  // The last step of a remote open, once the table object holds the server's headers: the
  // definitions, buffers and the index the server's cursor selected.
  void OpenRemote(uint8_t IndexNo);

  // Change detection and resynchronisation.
  bool TableChanged() const;
  void StoreChangeCounters();
  void CheckForChanges();
  void Resynchronize();
  // Resynchronize and SetToBegin in one: the position a resynchronisation keeps would be left
  // at once.
  void ResynchronizeToBegin();
  void Refresh();

  // Guards of the whole-table operations.
  void RequireClosed() const;
  void RequireExclusive() const;
  void RequireWritable() const;
  void CommitPendingWork();

  // Header values, from the open table or, while closed, from the data file on disk.
  uint32_t GetLastAutoIncValue();
  uint32_t GetBlobBlockSize();
  uint32_t GetIndexPageSize();
  uint32_t GetLocaleID();
  uint16_t GetUserMajorVersion();
  uint16_t GetUserMinorVersion();
  uint32_t GetBlobBlockDataSize();
  uint32_t GetIndexPageDataSize();
  // Date-time value (days since 1899-12-30) of the table's last change.
  double GetLastUpdated();
  // 512 bytes each; nothing happens while closed.
  void GetIndexHeader(uint8_t* Target) const;
  void GetBlobHeader(uint8_t* Target) const;
  // Writes table settings into the open table's data-file header; the password as its digest.
  void SetTableProperties(uint32_t Locale, uint16_t UserMajorVersion, uint16_t UserMinorVersion,
                          bool Encrypted, std::string_view Password, std::string_view Description,
                          uint32_t IndexPageSize, uint32_t BlobBlockSize,
                          uint32_t LastAutoIncValue);

  // Session.
  TDataSession* GetSession() const { return Directory ? Directory->Session() : nullptr; }
  // Asked several times for every record read: kept in the header so that it inlines.
  bool IsRemote() const {
    const TDataSession* S = GetSession();
    return S && S->IsRemote();
  }
  uint16_t GetProgressStep() const;
  // The remote side; raises 11276 when the client layer installed none.
  TCursorRemote& Remote();

  // Definitions.
  void LoadFieldDefinitions();
  void FreeFieldDefinitions();
  // An ordinary field by its number, the case of every value a statement reads or sets, without
  // a call; the others (system fields, a cursor open for alteration) in FindFieldDefinition.
  TFieldDefinition* GetFieldDefinition(uint32_t FieldNo) {
    if (!OpenForAlter && FieldNo >= 1 && FieldNo <= FieldDefs.size() && FieldNo < kRecordHashField)
      return FieldDefs[FieldNo - 1].get();
    return FindFieldDefinition(FieldNo);
  }
  TFieldDefinition* FindFieldDefinition(uint32_t FieldNo);
  TFieldDefinition* GetTableFieldDefinition(uint32_t FieldNo);
  TFieldDefinition* GetCursorFieldDefinition(uint32_t Position);
  TFieldDefinition* GetPhysicalFieldDefinition(uint32_t Position);
  TFieldDefinition* FindTableFieldDefinition(std::string_view Name);
  TFieldDefinition* FindFieldDefinition(std::string_view Name);
  bool FieldExists(std::string_view Name);
  // Position of the field; 65535 "RecordID", 65534 "RecordHash", 0 none.
  uint32_t GetFieldNumber(std::string_view Name);
  const TIndexDefinition* FindIndexDefinition(std::string_view Name) const;
  // -1 when the table has no index of that name; "" is the primary index.
  int GetIndexNumber(std::string_view Name) const;
  const TIndexDefinition& GetIndexDefinition(uint32_t IndexNo);
  void UpdateFieldDefinition(uint32_t Position, const TFieldDefinition& Definition);
  uint16_t GetRecordSize();
  uint16_t GetFieldCount();
  uint16_t GetBlobFieldCount();
  const uint8_t* GetCurrentRecordData() const;

  // Checks of a table about to be created or restructured, in order, raising at the first
  // failure; they complete the definitions in place.
  void ValidateTableDefinition(TTableDefinition& Definition, bool AllowComputed = false);
  void ValidateFieldDefinitions(bool AssignOffsets, uint32_t Count, TFieldDefinition* Fields,
                                bool AllowComputed);
  // Indexes holds the 32 slots.
  void ValidateIndexDefinitions(uint32_t Locale, uint32_t IndexPageSize, TIndexDefinition* Indexes,
                                uint32_t SecondaryIndexCount, const TFieldDefinition* Fields,
                                uint32_t FieldCount);
  // 4096, 8192 or 16384 from the longest key of slots 0..SecondaryIndexCount.
  static uint32_t CalcIndexPageSize(uint32_t FieldCount, const TFieldDefinition* Fields,
                                    uint32_t SecondaryIndexCount, const TIndexDefinition* Indexes);
  // Replaces the cursor's definitions; computed fields go after the stored record.
  void SetFieldDefinitions(uint32_t Count, const TFieldDefinition* Fields);
  void PrepareFieldDefinitions();
  // Comparisons and renumbering of alter table.
  static bool FieldDefinitionChanged(const TFieldDefinition& Old, const TFieldDefinition& New);
  bool IndexDefinitionChanged(const TIndexDefinition& Old, const TIndexDefinition& New,
                              const TFieldDefinition* Fields, uint32_t FieldCount);
  void RenumberFields();
  void MapKeyFieldsToPositions(TIndexDefinition& Index);

  // Full-text parameters, loaded once from the index file's parameter pages (or the engine's
  // defaults) and written back at Close when changed.
  void LoadTextIndexParams();
  const TLocaleStringList& GetTextIndexStopWords();
  TTextIndexCharSet GetTextIndexSpaceChars();
  TTextIndexCharSet GetTextIndexIncludeChars();
  // No stop-word list clears the words.
  void SetTextIndexParams(const TLocaleStringList* StopWordList, const TTextIndexCharSet& Space,
                          const TTextIndexCharSet& Include);
  void WriteTextIndexParams();

  // Whole-table operations on the table named TableName.
  void CreateTable(TTableDefinition& Definition);
  void DeleteTable();
  // TableName stays as it is.
  void RenameTable(std::string_view NewName);
  // The 512-byte data-file header, from the open table or from disk; Password is the text of the
  // session password that opens an encrypted table, cut to MaxLength.
  void ReadTableHeader(uint8_t* Header, std::string& Password, size_t MaxLength = 255);
  // The closed local table's data file exists but is too short to hold its header: what a kill
  // during creation leaves. No table's data is in it.
  bool DataFileHoldsNoHeader();

  // Field values in record buffers of RecordSize bytes.
  void GetField(uint32_t FieldNo, const uint8_t* Record, bool& IsNull, void* Value = nullptr);
  void SetField(uint32_t FieldNo, uint8_t* Record, bool BlobNull, bool Force, const void* Value);
  void GetTableField(uint32_t FieldNo, const uint8_t* Record, bool& IsNull, void* Value = nullptr);
  void SetTableField(uint32_t FieldNo, uint8_t* Record, bool BlobNull, const void* Value);

  // Bookmarks.
  uint32_t GetBookmarkSize() const;
  void GetBookmark(uint8_t* Bookmark);
  void ClearBookmark(uint8_t* Bookmark) const;
  int CompareBookmarks(const uint8_t* A, const uint8_t* B) const;
  // -1, 0 or 1 over Length bytes of two keys of the active index.
  int CompareKeys(const uint8_t* A, const uint8_t* B, uint32_t Length) const;

  // ---- keys of the active index: ActiveKeyLength bytes, built and compared in place ----
  // Reads where the active index's key fields lie; selecting an index calls it.
  void LoadKeyLayout();
  void BuildKey(const uint8_t* Record, uint8_t* Key);
  // A full-text key: field number, the word upper-cased in 61 bytes, record ID.
  void BuildTextKey(uint16_t FieldNo, std::string_view Word, uint32_t RecordID, uint8_t* Key) const;
  // CompareKeys without its one-memcmp shortcut.
  int CompareKeyFields(const uint8_t* A, const uint8_t* B, uint32_t Length) const;
  static int CompareNumbers(int32_t A, int32_t B) { return A < B ? -1 : A > B ? 1 : 0; }
  // Whether the current record's key starts with the first Length bytes of Key.
  bool RecordMatchesKey(const uint8_t* Key, uint32_t Length);
  // Keep Length bytes, fill the rest with the lowest / highest bytes of each key field.
  void FillLowKey(uint8_t* Key, uint32_t Length) const;
  void FillHighKey(uint8_t* Key, uint32_t Length) const;
  void LowestKey(uint8_t* Key) const;
  void HighestKey(uint8_t* Key) const;
  // The key just after / before Key in index order on the first key field, compared over
  // Length bytes (a String condition: the null byte and the compared characters).
  void SuccessorKey(uint8_t* Key, const uint8_t* Reference, uint32_t Length, bool IsString) const;
  void PredecessorKey(uint8_t* Key, const uint8_t* Reference, uint32_t Length, bool IsString) const;
  // Characters in the order of SortTable.
  uint8_t CharSortIndex(uint8_t Char) const;
  uint8_t NextChar(uint8_t Char) const;
  uint8_t PreviousChar(uint8_t Char) const;
  bool IsLowestChar(uint8_t Char) const;
  bool IsHighestChar(uint8_t Char) const;
  // The type and direction of the key field whose area holds key byte Offset (0 and false
  // outside the key fields).
  uint8_t KeyFieldTypeAt(uint32_t Offset) const;
  bool IsDescendingAt(uint32_t Offset) const;
  // The first index (primary, then secondaries) led by the given fields with matching options.
  bool FindIndexForFields(uint32_t Count, const uint16_t* FieldNos, bool CompareDescending,
                          bool CaseInsensitive, uint32_t& IndexNo) const;
  bool IndexFieldsMatch(const TIndexDefinition& Wanted, const TIndexDefinition& Candidate,
                        bool CompareDescending, bool AllowMoreFields) const;

  // Raises the engine error of a non-zero result code with the table's names.
  void CheckResult(uint16_t Code) const;
  [[noreturn]] void RaiseError(uint16_t Code, std::string_view Field = {},
                               std::string_view Index = {}) const;

  // Callbacks.
  void SetStepProgressCallback(TStepProgressCallback Callback) {
    StepProgressCallback = std::move(Callback);
  }
  void SetLogCallback(TLogCallback Callback) { LogCallback = std::move(Callback); }
  void SetProgressCallback(TProgressCallback Callback) { ProgressCallback = std::move(Callback); }
  void SetDataLostCallback(TDataLostCallback Callback) { DataLostCallback = std::move(Callback); }

  // ---- B-tree walks and changes (CursorBTree.cpp) ----
  // What a walk through an index tree came to: it stands on what it looked for, it does not,
  // or a page could not be read because the file changed and the walk starts again at the root.
  enum class TWalkResult : uint8_t { Found, NotFound, Retry };
  // Chooses the entry N of a page on the way down and adds the positions before it to Position;
  // its verdict in the leaf is the descent's.
  using TPageSearch = std::function<bool(const TPage& Page, uint32_t& N, uint32_t& Position)>;

  // Changes of the active index; they run under the table's write lock.
  void AddKey(const uint8_t* Key, uint32_t RecordNo);
  // 8965 when the old key is not in the index.
  void ReplaceKey(const uint8_t* OldKey, const uint8_t* NewKey, uint32_t RecordNo);
  // 8965 when the key is not in the index.
  void RemoveKey(const uint8_t* Key);
  // Whether an entry carries exactly this key (ActiveKeyLength bytes).
  bool KeyExists(const uint8_t* Key);
  bool FindKeyExact(const uint8_t* Key);
  // Whether the entry of Key refers to RecordNo, every branch entry on the way carrying the
  // first key of its child.
  bool FindRecordKeyInIndex(const uint8_t* Key, uint32_t RecordNo);
  // 9729 naming the active index, "Primary" when it has no name.
  [[noreturn]] void RaiseKeyViolation() const;
  // The consistency walk of a subtree: ExpectedKey (null: any) must be its first key and,
  // unless the index keeps no statistics, ExpectedCount the keys below it. KeyCount, when
  // given, receives the leaf keys the walk met.
  bool VerifyIndexPage(uint32_t PageNo, const uint8_t* ExpectedKey, uint32_t ExpectedCount,
                       uint64_t* KeyCount = nullptr);
  bool IsIndexUnique(uint32_t IndexNo) const;
  bool IsInTransaction() const;

  // The record counter of the data-file header.
  uint32_t GetTableRecordCount() const;
  void SetTableRecordCount(uint32_t Count);
  void IncTableRecordCount();
  void DecTableRecordCount();

  // Page searches; each raises 8965 on a page without entries. Those with a Position add the
  // positions before the chosen entry to it.
  uint32_t SearchPageForInsert(const TPage& Page, const uint8_t* Key) const;
  uint32_t SearchPageForDelete(const TPage& Page, const uint8_t* Key) const;
  // Over Length bytes (a partial key); True on an equal leaf entry.
  bool SearchPageExact(const TPage& Page, const uint8_t* Key, uint32_t Length, uint32_t& N) const;
  bool SearchPage(const TPage& Page, const uint8_t* Key, bool Nearest, uint32_t& N,
                  uint32_t& Position) const;
  // Bounded by RangeEndKey.
  bool SearchPageInRange(const TPage& Page, const uint8_t* Key, bool Nearest, uint32_t& N,
                         uint32_t& Position) const;
  // True when the leaf entry chosen is not below Key (LowerBound) / not above it (Floor).
  bool SearchPageLowerBound(const TPage& Page, const uint8_t* Key, uint32_t& N,
                            uint32_t* Position = nullptr) const;
  bool SearchPageFloor(const TPage& Page, const uint8_t* Key, uint32_t& N,
                       uint32_t* Position = nullptr) const;
  bool SearchPageFirst(const TPage& Page, uint32_t& N, uint32_t& Position) const;
  bool SearchPageLast(const TPage& Page, uint32_t& N, uint32_t& Position) const;
  // Position is that of the page's first key; True when the page holds Target.
  bool SearchPageByPosition(const TPage& Page, uint32_t Target, uint32_t& N,
                            uint32_t& Position) const;

  // One walk from the root of the active index to a leaf, restarted whenever the file changed
  // under a page read: the leaf is copied into Leaf, N and Position (from 1) tell the entry.
  // An empty index is NotFound with N = 0.
  TWalkResult DescendTree(const TPageSearch& Search, TPage& Leaf, uint32_t& N, uint32_t& Position);
  // To the key at Target (1 = the first).
  TWalkResult DescendToPosition(uint32_t Target, TPage& Leaf, uint32_t& N, uint32_t& Position);
  // A find by key of the active index that reads no page into the cache: each page is searched
  // where the index file keeps its bytes as read from disk (or as the cache holds it), and the
  // cursor, when Place, stands on the entry found as on a pending leaf. Undecided: the find
  // needs the general walk (a leaf copy to step from, a page that cannot be searched there).
  enum class TInPlace : uint8_t { Found, NotFound, Undecided, Retry };
  TInPlace FindInPlace(const uint8_t* Key, bool Nearest, bool Place);

  // Steps from entry N of the leaf copy Page, moving Page, N and Position: Found when it stands
  // on an acceptable entry, NotFound when not (Moved tells whether it moved at all; a key past
  // the range may already be under it), Retry when a neighbour page could not be had or no
  // longer fits because the table changed since StoreChangeCounters: the caller takes the
  // changes in and starts again from the root. Keys out of order are 8965.
  TWalkResult StepNext(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved);
  TWalkResult StepPrior(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved);
  TWalkResult StepNextInRange(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved);
  TWalkResult StepPriorInRange(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved);
  TWalkResult StepNextVisibleInRange(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved);
  TWalkResult StepPriorVisibleInRange(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved);
  TWalkResult StepNextVisible(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved);
  TWalkResult StepPriorVisible(TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved);

  // ---- navigation and bookmarks (CursorNavigation.cpp) ----
  // Every positioning operation starts with the change detection and ends releasing the read
  // lock it took, also when it fails. Reads return 0, PELDAN_BOF, PELDAN_EOF or
  // PELDAN_NOCURRREC; a null buffer only moves. Directions: 0 at the position, 1 forwards,
  // 2 backwards.
  void CheckForChangeDetection();
  // No current record: BOF and EOF set, positions and counts 0.
  void ClearPosition();
  void GotoFirstIndexPosition();
  // One step forward, from before the first position when at BOF, with the record read and
  // checked there: the step GetNextRecord takes.
  void StepForward();
  // Where a step set out from. A step whose record cannot be read leaves the cursor there, so
  // the next step reads that record again instead of passing it by unseen.
  struct TStepStart {
    bool Bof = false;
    bool Eof = false;
    uint32_t Physical = 0;
    uint32_t Number = 0;
    uint32_t Entry = 0;
    uint32_t ListPosition = 0;
    int32_t Page = 0;
    bool Counted = false;
    uint32_t ChangeCount = 0;
    uint32_t Pending = 0;
    // The current record, where a step may read records it does not stop on.
    std::vector<uint8_t> Record;
  };
  // KeepRecord: the current record is kept whatever the view (a run of steps moves it).
  TStepStart StepStart(bool KeepRecord);
  void BackToStepStart(const TStepStart& Start);
  // Puts the cursor back where a step set out from when the step leaves by an exception.
  class TStepGuard {
   public:
    explicit TStepGuard(TDataCursor& Cursor, bool KeepRecord = false)
        : FCursor(Cursor),
          FStart(Cursor.StepStart(KeepRecord)),
          FExceptions(std::uncaught_exceptions()) {}
    ~TStepGuard() {
      if (std::uncaught_exceptions() > FExceptions) FCursor.BackToStepStart(FStart);
    }
    TStepGuard(const TStepGuard&) = delete;
    TStepGuard& operator=(const TStepGuard&) = delete;

   private:
    TDataCursor& FCursor;
    const TStepStart FStart;
    const int FExceptions;
  };
  void GotoLastIndexPosition();
  // Count visible positions on, backwards when negative.
  void SkipIndexKeys(int32_t Count);
  void VerifyCurrentRecord(int Direction);
  // The current record's place found again after the table or the view changed.
  void RepositionCursor();
  void SetToBegin();
  void SetToEnd();
  bool SetToRecordNumber(uint32_t RecordNo);
  uint16_t GetCurrentRecord(uint8_t* Buffer, bool Lock = false);
  uint16_t CloneCurrentRecord(uint8_t* Buffer);
  uint16_t GetNextRecord(uint8_t* Buffer);
  // Up to Max records onwards, as GetNextRecord reads them one by one, into Buffers
  // (RecordSize bytes each) with their physical numbers; fewer only at the end. One read
  // operation covers the run, so a scan pays change detection once per run, not per record.
  uint32_t GetNextRecords(uint8_t* Buffers, uint32_t Max, uint32_t* Physical);
  uint16_t GetPriorRecord(uint8_t* Buffer);
  // GetNextRecord for a statement that changes the records it walks (CursorStatementWrites.cpp):
  // the record comes back in place, as the cursor's own copy, valid until the next move or
  // write; null at the end of the view, where the cursor is past its last record. In physical
  // order the step is the next bit of the view after the slot the walk stood on, wherever the
  // change detection moved the cursor, and the end is not searched back for the last visible
  // record, which the statement's deletes may have emptied one by one.
  const uint8_t* NextRecordInPlace();
  // The cache's buffer the last NextRecordInPlace read its record from, unpinned: a hint for
  // StoreStatementRecord only, which asks the cache whether it still holds that unit.
  TRecord* InPlaceBuffer() const { return FInPlaceBuffer; }
  // The record bytes every key of the table is made from, taken once for a statement whose
  // changes may leave all keys alone. Not Usable where a key is made otherwise (full text) or
  // the modify writes more than the record (BLOBs, a cache or remote cursor, kept record IDs).
  struct TKeyBytes {
    bool Usable = false;
    uint32_t IndexCount = 0;
    std::vector<std::pair<uint32_t, uint32_t>> Ranges;
  };
  TKeyBytes KeyBytesOfIndexes();
  // ModifyRecord(Record, true, false) for a statement that mostly leaves the keys alone: a
  // record whose stored and new key bytes agree is written without building, checking or moving
  // any key; any other takes the whole modify.
  // AsRead: the record as the walk read it, when BeginStatementEdit began the edit without a
  // lock; the modify refuses a slot that no longer holds it.
  void ModifyKeysKept(uint8_t* Record, const TKeyBytes& Keys, const uint8_t* AsRead = nullptr);
  // BeginRecordEdit for the statement's edit of the record its walk stands on, Record as the
  // walk read it. Inside a transaction holding the table's record range, with no write hook
  // installed, the edit takes no lock, as an append: True then, and the record goes to
  // ModifyKeysKept with Record as AsRead. A record another cursor holds is refused either way.
  bool BeginStatementEdit(const uint8_t* Record);
  // The edits of a statement stored a batch at a time: its walk reads rows ahead and works out
  // each new record from a copy of the record as read, HashStatementRecords hashes the batch
  // side by side, and StoreStatementRecord writes each into its slot between
  // BeginStatementBatch and EndStatementBatch, refusing a slot that no longer holds the record
  // whose hash was AsReadHash. Only while StatementBatchUsable: where BeginStatementEdit would
  // take no lock, no write hook is installed, and Keys lets ModifyKeysKept leave every key
  // alone; the caller's values leave the record's header and Keys.Ranges as they were read.
  bool StatementBatchUsable(const TKeyBytes& Keys);
  void HashStatementRecords(uint8_t* const* Records, size_t Count);
  void BeginStatementBatch();
  void StoreStatementRecord(uint32_t Slot, uint8_t* Record, const uint8_t* AsReadHash,
                            const TKeyBytes& Keys, TRecord* Hint = nullptr);
  void EndStatementBatch();
  // True on the bookmarked record; always True with Nearest.
  bool SetToBookmark(const uint8_t* Bookmark, bool Nearest, bool SkipChangeDetection = false);
  // Server side (CursorSync.cpp): takes over the client's BOF, EOF and bookmark (of
  // GetBookmarkSize bytes) unless PositionSynchronised is set, and then sets it.
  void SyncClientPosition(const uint8_t* Bookmark, bool ClientBof, bool ClientEof);
  void RearmPositionSync() { PositionSynchronised = false; }
  // 8710 when the other cursor's record is not visible here.
  void SetToCursor(TDataCursor& Other);
  // Records worth reading at once from the position in Direction, at most Max.
  int32_t CountReadAheadRecords(int32_t Max, int Direction);
  // Statistics of the read-ahead hint.
  uint32_t ReadAheadCalls = 0;
  uint64_t ReadAheadTotal = 0;

  // ---- record blocks for a server's clients (CursorRecordBlocks.cpp) ----
  // Records is Count slots of RecordSize bytes, Bookmarks Count slots of GetBookmarkSize()
  // bytes. The reads fill the slots as GetNextRecord (GetPriorRecord) would read them, in view
  // order from the first slot, and answer 0, PELDAN_EOF or PELDAN_BOF; Count comes back as the
  // slots filled.
  uint16_t ReadFirstRecordBlock(uint32_t& Count, uint8_t* Records, uint8_t* Bookmarks);
  uint16_t ReadNextRecordBlock(uint32_t& Count, uint8_t* Records, uint8_t* Bookmarks);
  uint16_t ReadPriorRecordBlock(uint32_t& Count, uint8_t* Records, uint8_t* Bookmarks);
  uint16_t ReadLastRecordBlock(uint32_t& Count, uint8_t* Records, uint8_t* Bookmarks);
  // The first record read is record number RecordNo of the view.
  uint16_t ReadAbsoluteRecordBlock(uint32_t RecordNo, uint32_t& Count, uint8_t* Records,
                                   uint8_t* Bookmarks);
  // The first record read lies Offset visible records after the bookmarked one; Return puts
  // the cursor back on the bookmark afterwards. A bookmark not found reads nothing (PELDAN_EOF).
  uint16_t ReadBookmarkRecordBlock(int32_t Offset, const uint8_t* Bookmark, bool Return,
                                   uint32_t& Count, uint8_t* Records, uint8_t* Bookmarks);
  // The writes report per record in the record's first bytes instead of raising: byte 0 the
  // status (0 written or read, 1 deleted or not found, 2 failed) and bytes 1-4 the error code.
  static constexpr uint8_t BlockRecordDone = 0;
  static constexpr uint8_t BlockRecordGone = 1;
  static constexpr uint8_t BlockRecordFailed = 2;
  void RefreshRecordBlock(uint32_t Count, uint8_t* Records, uint8_t* Bookmarks);
  // A packed record holds every field of the cursor in order: the null byte and the value bytes
  // (physical size), for a BLOB field its flag byte, the BLOB's length and the number of its
  // bytes in Blobs. Done is 1 when the record was written, else 0.
  using TBlockBlobs = std::vector<std::vector<uint8_t>>;
  uint32_t GetPackedRecordSize();
  void AddRecordBlock(uint32_t& Done, const uint8_t* Packed, const TBlockBlobs& Blobs,
                      uint8_t* Record, uint8_t* Bookmark);
  // Record comes in as the client read it; a record changed meanwhile fails with 8708.
  void UpdateRecordBlock(uint32_t& Done, const uint8_t* Packed, const TBlockBlobs& Blobs,
                         uint8_t* Record, uint8_t* Bookmark);
  void DeleteRecordBlock(uint32_t Count, uint32_t& Deleted, uint8_t* Records,
                         const uint8_t* Bookmarks);
  // A server's client names an open BLOB of this cursor by its handle (1 to 128; its record
  // field holds the handle negated). False when the handle names none.
  bool IsOpenBlobHandle(uint32_t Handle) const;
  // The whole new content of that BLOB (a write-mode one), its reference put into Record's
  // field: NULL when Length is 0.
  void ReplaceBlobData(uint32_t Handle, uint8_t* Record, const uint8_t* Data, uint32_t Length);

  // ---- find, ranges, positions and visibility (CursorFind.cpp) ----
  // Searches on the active index. A source is a record (KeyGiven false) or a built key; field
  // count 0 means all key fields; PartialLength characters of the String field after them.
  bool Find(bool KeyGiven, const uint8_t* Source, uint32_t FieldCount, bool Nearest,
            uint16_t PartialLength, uint8_t* Result = nullptr);
  // Keep: a cursor at BOF or EOF keeps that state when no record lies beyond the one found.
  bool FindKey(const uint8_t* Key, bool Nearest, bool Keep = false);
  bool FindRecordKey(const uint8_t* Record, uint8_t* Result = nullptr);
  bool FindPartialKey(const uint8_t* Record, uint32_t FieldCount);
  bool Locate(uint16_t FieldCount, const uint16_t* FieldNos, const uint8_t* SearchRecord,
              bool CaseInsensitive, uint16_t PartialLength, uint8_t* Result = nullptr);
  bool LocateWithIndex(uint32_t IndexNo, uint16_t FieldCount, const uint8_t* SearchRecord,
                       uint16_t PartialLength, uint8_t* Result);
  // Both bounds inclusive; a missing source leaves that side open.
  void SetRange(bool KeysGiven, const uint8_t* StartSource, uint32_t StartFieldCount,
                const uint8_t* EndSource, uint32_t EndFieldCount);
  void ResetRange();
  void SetRangeStart(const uint8_t* Key);
  void SetRangeEnd(const uint8_t* Key);
  void ActivateRange() { RangeActive = true; }
  void ClearRange();
  // Both range keys back to zeros; only the bytes a key may have taken are cleared.
  void ZeroRangeKeys();
  // ActiveKeyLength bytes of the current entry; zeros without one.
  void CurrentKey(uint8_t* Key) const;
  void ComputeRangePositions();
  // To record number Target inside the range.
  void GotoPosition(uint32_t Target);
  uint32_t GetRecordNumber();
  uint32_t GetRecordCount();
  uint32_t GetPhysicalRecordNumber();
  void RefreshCurrentRecord(int Direction);
  void GotoPhysicalRecord(uint32_t N);
  void SetPhysicalPosition(int32_t N);
  // Whether record RecordNo (its bytes in Record) is visible through range and filters; the
  // bitmaps learn the answer.
  bool IsRecordVisible(uint32_t RecordNo, const uint8_t* Record);
  void UpdateRecordVisibility(uint32_t RecordNo, const uint8_t* Record);
  void RemoveRecordVisibility(uint32_t RecordNo);
  // 0 to the last secondary index, 31, or natural order (255); the cursor stays on its record.
  void SetIndexNumber(uint8_t IndexNo);
  // 10022 when no index has the name; "" is the primary index.
  void SetIndexName(std::string_view Name);
  // The number of secondary indexes (the highest secondary index number); 0 without a table.
  uint32_t GetIndexCount() const { return Table ? Table->GetIndexCount() : 0; }

  // ---- record and table locks, flushing (CursorLocks.cpp) ----
  // An Exclusive cursor, or one on a private table, takes no locks: every request succeeds
  // without one. Record number 0 is the current record.
  void LockCurrentRecord(uint32_t RecordNo = 0);
  // 10242 when this cursor does not hold the record.
  void UnlockRecord(uint32_t RecordNo, bool LocalOnly = false);
  void LockTable();
  void UnlockTable();
  // The table write lock around one record write (outside a transaction of the folder).
  void BeginWrite();
  void EndWrite();
  // The table read lock of a strict positioning operation; EndRead releases what the
  // outermost BeginStrictRead or LockForRead took and does nothing otherwise.
  void BeginStrictRead();
  void EndRead();
  // True when the table changed on disk (its headers were re-read).
  bool LockForRead();
  bool LockSemaphore(uint32_t Number);
  bool UnlockSemaphore(uint32_t Number);
  void FlushBuffers(bool Force, bool Trim, bool Data, bool Index, bool Blob);
  void FlushOSBuffers();
  uint64_t GetTableSize();
  uint64_t GetDataFileSize();
  uint64_t GetIndexFileSize();
  uint64_t GetBlobFileSize();
  void ResetBuffers(bool Trim, bool ReReadHeaders, bool ReReadIndexDefinitions);
  bool HoldsRecordLock(uint32_t RecordNo) const;
  bool HoldsTableLock() const { return HeldTableLock; }
  // Every record, table and semaphore lock this cursor holds; Close calls it.
  void ReleaseCursorLocks();

  // ---- record editing and index maintenance (CursorEditing.cpp, CursorIndexes.cpp) ----
  // What the record-error hook's abort answer raises in place of the error: the operation ends
  // without a message.
  class ESilentAbort : public std::runtime_error {
   public:
    ESilentAbort() : std::runtime_error("Operation aborted") {}
  };
  // Record buffers are RecordSize bytes. A write that fails leaves the table as it was.
  void AppendRecord(uint8_t* Record, bool Reposition = true, bool ComputeHash = false,
                    bool SkipUniqueCheck = false, bool KeepAutoInc = false,
                    bool KeepOwnNumber = false);
  // AppendRecord(Records[I], false) for each in turn, under one write where no other cursor
  // writes the table (exclusive or private): no record locks and one flush, and keys past the
  // end of an index go in along the path the record before took. A failure leaves the records
  // before the failing one written and that one not at all.
  void AppendRecords(uint8_t* const* Records, std::size_t Count);
  // A dataset's post of a new record (CursorDatasetWrites.cpp): AppendRecord(Record, false)
  // with the view's counts brought up to date, the record as a read of it gives it in the
  // current-record buffer (GetCurrentRecordData) and its bookmark in Bookmark
  // (GetBookmarkSize() bytes). The cursor is not placed on it: the caller places it through the
  // bookmark before it next reads. False, with nothing written, where only a placed append
  // tells where the record went or what it holds (a remote or cache cursor, a range, filters,
  // BLOB or full-text data).
  bool AppendRecordUnplaced(uint8_t* Record, uint8_t* Bookmark);
  void ModifyRecord(uint8_t* Record, bool UnlockAfter = true, bool Reposition = true,
                    bool SkipUniqueCheck = false);
  void DeleteRecord(uint8_t* Record, bool Reposition = true);
  // Deletes the records in Slots, which the caller read as Records (RecordSize bytes each, in
  // Slots' order), as DeleteRecord without repositioning deletes them one after the other; the
  // cursor keeps its place. Inside a transaction, where no trigger can watch, rows go together:
  // their keys leave each index in key order, leaf by leaf. Deleted counts the rows gone, also
  // when one fails.
  void DeleteRecords(const uint32_t* Slots, const uint8_t* Records, size_t Count, size_t& Deleted);
  void CancelRecord();
  // The locked part of GetCurrentRecord: Record holds the record as the caller last read it.
  // Keeps the current record as the edit's before-image, locks it under the pessimistic
  // protocol and raises 8708 when it changed or went since it was read.
  void BeginRecordEdit(const uint8_t* Record);
  void SetDefaultValues(uint8_t* Record);
  void ClearRecordBuffer(uint8_t* Record) const;
  void CheckConstraints(const uint8_t* Record);
  void AssignAutoIncValues(uint8_t* Record, bool AfterWrite);
  void AssignRecordID(uint8_t* Record, bool AfterWrite);
  std::array<uint8_t, 16> ComputeRecordHash(const uint8_t* Record);
  // The bytes ComputeRecordHash digests, valid until the next call of either: records with the
  // same bytes have the same hash.
  std::string_view RecordHashBytes(const uint8_t* Record);
  // Indexes of a table with records: each record's key goes in; duplicates under a unique
  // index are dropped, reported through the data-loss callback or refused (9729). The index
  // file is put back as it was when the build fails or the callback stops it.
  void AddPrimaryIndex(const TIndexDefinition& Definition, bool DropDuplicates, uint8_t Option1 = 0,
                       uint8_t Option2 = 0);
  void AddSecondaryIndex(const TIndexDefinition& Definition, bool DropDuplicates,
                         uint8_t Option1 = 0, uint8_t Option2 = 0);
  void DeleteIndex(std::string_view Name);
  void DeleteAllIndexes();
  // Takes the record in slot Slot out of the table: its keys from every index holding them,
  // the record count and the slot.
  void PurgeRecord(const uint8_t* Record, uint32_t Slot);
  // After the open table made a new index file: the built-in primary keys again, or, when the
  // opener set ExpectedIndexes, every index it expects with its keys.
  void RecreateIndexFile();
  // The indexes the opener knows the table has (slot 0 the primary one, an empty one standing
  // for the built-in primary; then the secondary ones by name), as its own record of the table
  // keeps them. Verification reports each the index file lacks or lays out otherwise; repair and
  // a recreated index file put them back. Empty: the index file is taken as it stands.
  std::vector<TIndexDefinition> ExpectedIndexes;

  // ---- BLOBs and full-text word keys (CursorBlobs.cpp, CursorTextIndex.cpp) ----
  // While a BLOB is open its record field holds a negative handle, -1 to -128: handle H is entry
  // H - 1 of OpenBlobs, whose empty entries are free. Field numbers are the cursor's, or the
  // table's with TableFields. Only a BLOB opened in BlobWriteMode takes writes (others ignore
  // them); one in BlobScratchMode is never written back.
  static constexpr uint8_t BlobReadMode = 1;
  static constexpr uint8_t BlobWriteMode = 2;
  static constexpr uint8_t BlobScratchMode = 3;
  static constexpr uint32_t MaxOpenBlobs = 128;
  // The BLOB's size; two opens of one field of one record share a buffer. 9998 for a negative
  // field value that is no open BLOB, 9494 beyond 128, 8963 for a damaged chain, 8708 when the
  // record went meanwhile.
  uint32_t OpenBlob(uint32_t FieldNo, uint8_t* Record, uint8_t Mode, bool TableFields = false,
                    bool AutoFree = false, bool LocalOnly = false);
  // The last closer frees the buffer and puts the first block number back into the field;
  // changes not written with the record are lost. 10030 (as for the reads and writes below)
  // when the field holds no handle of an open BLOB.
  void FreeBlob(uint32_t FieldNo, uint8_t* Record, bool TableFields = false, bool Discard = false);
  // Every open BLOB, or only those marked to go with the next record write.
  // A remote write carries the changed open BLOBs by the server's slot, since the server holds
  // their bytes only once the write arrives. Scratch BLOBs are never written and are left out.
  struct TRemoteBlobChange {
    uint32_t Slot = 0;
    bool AutoFree = false;
    const std::vector<uint8_t>* Data = nullptr;
  };
  std::vector<TRemoteBlobChange> ModifiedRemoteBlobs() const;
  // A copy of Record whose open BLOB fields hold the server's references instead of the cursor's
  // own handles, for requests that carry a record.
  std::vector<uint8_t> RemoteBlobRecord(const uint8_t* Record) const;
  // A BLOB the server opened for a record it sent (a clone's copies), taken into this cursor's
  // open BLOBs with its bytes: the field's server reference becomes a handle of this cursor that
  // names it, and requests name it by the reference again. Opened for writing, freed with the
  // next record write. 10030 when the field holds no server reference.
  uint32_t AdoptRemoteBlob(uint32_t FieldNo, uint8_t* Record, std::vector<uint8_t> Data);
  void FreeAllBlobs(bool All = true, bool NoRequest = false);
  // Bytes copied: fewer than Count at the end, none at or past it.
  uint32_t GetBlob(uint32_t FieldNo, const uint8_t* Record, bool TableFields, uint32_t Offset,
                   uint32_t Count, void* Dest);
  // A gap before Offset is filled with zeros.
  void PutBlob(uint32_t FieldNo, uint8_t* Record, bool TableFields, uint32_t Offset, uint32_t Count,
               const void* Source);
  void TruncateBlob(uint32_t FieldNo, uint8_t* Record, bool TableFields, uint32_t Length);
  uint32_t GetBlobSize(uint32_t FieldNo, const uint8_t* Record, bool TableFields = false);
  // Frees the record's open BLOBs that are unchanged or marked to go with a record write.
  void FreeRecordBlobs(uint8_t* Record);
  // The BLOB and full-text steps of a record write, run under the write lock once the slot and
  // the record ID are known. Given is the caller's buffer (it names the open BLOBs), Record the
  // record written and Stored its slot's bytes; both receive the BLOB fields. True when BLOB
  // blocks were written. The record's BLOBs are freed once written.
  bool WriteAppendedRecordExtras(const uint8_t* Given, uint8_t* Record, uint8_t* Stored,
                                 uint32_t Slot);
  // IndexChanged is set when full-text keys changed.
  bool WriteModifiedRecordExtras(const uint8_t* Given, const uint8_t* Old, uint8_t* Record,
                                 uint8_t* Stored, uint32_t Slot, bool& IndexChanged);
  // Empties the BLOBs of a record leaving the table (their chains stay with the slot) and takes
  // its words out of the full-text index. A purge frees only what it opened itself.
  bool WriteDeletedRecordExtras(const uint8_t* Old, uint8_t* Stored, bool FreeAll = true);
  // A BLOB field of Source copied as a new BLOB opened for writing in Target.
  void CloneRecordBlobs(const uint8_t* Source, uint8_t* Target);

  // Words of a text in locale order (case ignored, no duplicates), each with the offset of its
  // first byte or, when counted, its number of occurrences (at most 65535).
  struct TTextWords {
    TLocaleStringList Words;
    std::vector<uint32_t> Values;
  };
  // Whether the full-text index lists the table field.
  bool IsTextIndexField(uint16_t TableFieldNo) const;
  // Splits a text into words by the cursor's full-text parameters; no word ends inside a
  // double-byte character or holds more than 61 bytes. With Wildcard a "*" belongs to the word.
  void ExtractWords(std::string_view Text, const std::string& FieldName, bool Wildcard,
                    bool Counting, TTextWords& Words);
  // Word keys of one field of one record (table field numbers). Stop words have none.
  void InsertWordKeys(uint16_t FieldNo, uint32_t Slot, uint32_t RecordID, std::string_view Text);
  void DeleteWordKeys(uint16_t FieldNo, uint32_t RecordID, std::string_view Text);
  // 8965 when an old word's key is missing; True when a key changed.
  bool UpdateWordKeys(uint16_t FieldNo, uint32_t Slot, uint32_t OldRecordID, uint32_t NewRecordID,
                      std::string_view OldText, std::string_view NewText);
  // False at the first word whose key the index lacks.
  bool CheckWordKeys(uint16_t FieldNo, uint32_t RecordID, std::string_view Text);
  // Per record; they select the full-text index while they work, the caller restores the
  // active one. Given names the open BLOBs whose data stands for the memos.
  void AddTextIndexKeys(const uint8_t* Given, const uint8_t* Record, uint32_t Slot);
  bool UpdateTextIndexKeys(const uint8_t* Given, const uint8_t* Old, const uint8_t* New,
                           uint32_t Slot);
  void DeleteTextIndexKeys(const uint8_t* Given, const uint8_t* Record);
  // Repair and restructuring: the memos are read from the BLOB file.
  void BuildTextIndexKeys(uint8_t* Record, uint32_t Slot);
  bool VerifyTextIndexKeys(uint8_t* Record);
  // TEXTSEARCH: every search word (stop words aside) is among the field's words; "X*" matches
  // any word beginning with X. TEXTOCCURS: how often the search words occur.
  bool TextSearch(std::string_view FieldName, std::string_view Search, std::string_view FieldText);
  uint32_t TextOccurs(std::string_view FieldName, std::string_view Search,
                      std::string_view FieldText);
  // What expression nodes of this cursor's columns ask for TEXTSEARCH, TEXTOCCURS, LASTAUTOINC
  // and a custom function's parameter names.
  TColumnSource& GetColumnSource();

  // ---- filters and filter optimisation (CursorFilters.cpp, CursorOptimizer.cpp) ----
  // Asked record by record; True keeps the record.
  using TFilterCallback = std::function<bool(void* Data, const uint8_t* CursorRecord,
                                             const uint8_t* Record, uint32_t RecordNo)>;
  // Bounds of one stretch of the active index: Low and High compare over their own length
  // (0: open on that side).
  struct TKeyRange;
  static constexpr uint32_t MaxFilters = 64;
  // An expression filter from Text (or from Tree when Text is empty), else a callback filter;
  // it starts inactive. 9482 beyond 64 filters, 10051 for a bad or non-Boolean expression.
  TFilter* AddFilter(std::string_view Text, TExpToken* Tree, TFilterCallback Callback,
                     void* CallbackData, bool CaseInsensitive, bool NoPartialCompare,
                     bool AllowOptimize, bool Dependent, bool OwnsTree);
  // Null: every filter. 10050 for a filter not in the list.
  void DropFilter(TFilter* Filter);
  void ActivateFilter(TFilter* Filter);
  void DeactivateFilter(TFilter* Filter);
  void ChangeFilter(TFilter* Filter);
  // The records ChangeFilter(&Filter) would then show, in physical order, read from its keys
  // without changing the view (CursorJoinReads.cpp): Count of them into Records (RecordSize
  // each) and their slots into Numbers, both grown as needed. False, with nothing read, where
  // the view would not be exactly those keys' records (Filter not the only active filter, not
  // answered fully by an index, an order or range set, a remote cursor) or past Max records.
  bool ReadFilterKeyRecords(TFilter& Filter, uint32_t Max, std::vector<uint8_t>& Records,
                            std::vector<uint32_t>& Numbers, uint32_t& Count);
  // The records an inactive filter of one indexed comparison would let through, counted from
  // its range's key positions without building its bitmap; False when only the bitmap can tell
  // (other filters or a range active, a complement, several ranges).
  bool CountFilterKeys(TFilter& Filter, uint32_t& Count);
  // Such a filter's one range of keys set as the cursor's range on the active index, which must
  // be the filter's: its first and last records are then found by key search, where the
  // filter's bitmap would mark every key the range covers. False, with nothing changed, where
  // CountFilterKeys would be false or the filter's index is not the active one. An open bound's
  // edge may let in a key equal to its filler: the caller tests each record with the filter's
  // expression.
  bool RangeFromFilter(TFilter& Filter);
  bool HasActiveCallbackFilter() const;
  void UpdateVisibleKeyList(uint32_t RecordNo, const uint8_t* Old, const uint8_t* New);
  void RemoveFromVisibleKeyList(const uint8_t* Record);
  bool LocateWithFilter(uint16_t FieldCount, const uint16_t* FieldNos, const uint8_t* SearchRecord,
                        bool CaseInsensitive, uint16_t PartialLength, uint8_t* Result);
  // Levels: 0 scanned, 1 partly and 2 wholly answered from indexes. Estimates fill each node's
  // expected record count and cost.
  uint8_t OptimizeExpression(TExpToken& Node, bool Estimates);
  bool OrderConditions(TExpToken& Node, bool ByCost);
  static uint8_t CombineOptimizeLevels(uint8_t Left, uint8_t Right);
  static uint8_t CombineOptimizeLevelsOr(uint8_t Left, uint8_t Right);
  // Node's records into B; ParentOp is the operator above it (opAnd: only B's records count).
  void ApplyExpression(TFilter* Filter, TExpToken& Node, TRecordsBitmap& B, uint8_t ParentOp);
  // Whether building Node under no parent operator reads the records B holds before: only an
  // AND asks its sides of them; every other node sets or clears each bit itself.
  static bool ReadsStartBitmap(const TExpToken& Node);
  uint32_t CountKeysInRange(const TKeyRange& Range);
  void SetBitsForKeyRange(const TKeyRange& Range, TRecordsBitmap& B);
  // The stretches of the active index that Op with Constant (and High for BETWEEN) selects;
  // Complement: the records outside them. False when nothing can match.
  bool ComputeKeyRange(uint8_t Op, const TExpToken& Column, const TExpToken& Constant,
                       const TExpToken* High, uint32_t PartialLength,
                       std::vector<TKeyRange>& Ranges, bool& Complement);
  bool SelectIndexForColumn(uint16_t FieldNo, bool CaseInsensitive, bool AnyCase,
                            uint8_t& IndexNo) const;
  // TEXTSEARCH with a constant search on a field of the full-text index: level 2, answered
  // from that index.
  bool IsIndexedTextSearch(const TExpToken& Node) const;
  void ApplyTextSearch(TExpToken& Node, TRecordsBitmap& B);
  // Node null: the filter's callback decides.
  void ScanEvaluate(TFilter* Filter, TExpToken* Node, TRecordsBitmap& B, uint8_t ParentOp);
  TExpressionParser& GetParser();
  TExpressionVerifier& GetVerifier();
  // Column resolver of the verifier and column callback of the evaluator.
  static bool ResolveColumn(void* Cursor, TExpToken& Column);
  static void GetFieldValueForExpression(void* Cursor, const void* Record, TExpToken& Token);
  // The compiled expression of computed field FieldNo.
  void SetComputedExpression(uint32_t FieldNo, std::unique_ptr<TExpToken> Expression);
  // Records read by filter scans since the cursor opened.
  uint64_t FilterRecordReads = 0;
  std::unique_ptr<TExpressionParser> Parser;
  std::unique_ptr<TExpressionVerifier> Verifier;
  std::vector<std::unique_ptr<TExpToken>> ComputedExpressions;

  // ---- verification and repair (CursorRepair.cpp) ----
  // Checks (VerifyOnly) or repairs the table named TableName on this closed, exclusive cursor:
  // headers, full-text parameters, every record, its BLOB chains and keys, the index trees and
  // the counters, logging each finding. True when nothing was found. The two server options
  // mean nothing locally.
  bool RepairTable(bool VerifyOnly, bool AdoptBlobUpdateNumbers = false, bool ServerOption1 = false,
                   bool ServerOption2 = false, bool ForceIndexRebuild = false,
                   bool RecoverDeleted = false);
  // The records the last repair changed (hash restamped, new ID, BLOB reference cleared,
  // undeleted) or dropped, by the ID each has now (a dropped one: the ID it had).
  const std::vector<TRepairedRecord>& RepairedRecords() const { return FRepairedRecords; }
  // Where the last repair copied the table's files before changing anything; empty when it
  // changed nothing and so copied nothing.
  std::string RepairCopyFolder() const { return FRepairCopyFolder; }
  // The keys the primary index held, before the last repair rebuilt it, that the rebuilt index
  // no longer holds, for the records that went: past the end of a data file that lost its last
  // slots, or damaged so that the repair changed their key or dropped them. What tells the
  // caller which records went when the records themselves cannot be read.
  const std::vector<TLostPrimaryKey>& LostPrimaryKeys() const { return FLostPrimaryKeys; }
  // The cut a crash left that the last verification found awaiting its repair, or that the last
  // repair mended: the records the data header counted and those the file kept.
  const TTableCut& TableCut() const { return FTableCut; }
  // The keys of the primary index of the index file at Path, read on their own (its table's
  // data file may be gone), with pages of PageSize bytes: as far as the tree can be read, a
  // damaged page ending its branch. Empty when the file is not an index file of that size.
  static std::vector<std::vector<uint8_t>> PrimaryKeysInIndexFile(const std::string& Path,
                                                                  uint32_t PageSize);
  // One BLOB chain of physical record RecordNo; False when anything was found (and, unless
  // VerifyOnly, fixed).
  bool VerifyBlob(uint32_t FirstBlock, uint32_t RecordID, uint32_t RecordNo, uint32_t UpdateNo,
                  bool VerifyOnly, bool AdoptUpdateNumbers);
  // The callbacks, when set; texts longer than 255 characters are cut.
  void DoStepProgress(const std::string& Message, uint16_t Percent);
  void DoLog(const std::string& Message);
  void DoProgress(uint16_t Percent);
  void DoDataLost(uint8_t Cause, const std::string& Message, bool& Continue, bool& StopAsking);

  // ---- whole-table operations and alter table (CursorTableOps.cpp, CursorAlter.cpp) ----
  // The closed cursor's table rebuilt in the order of index IndexName through a temporary table
  // that takes its name; the old files become its backup files, or go with NoBackup. Records
  // keep their IDs and hashes. Answers the records copied. ForwardProgress (and the similar
  // flags below) only matter to a server.
  uint32_t OptimizeTable(std::string_view IndexName, bool NoBackup, bool ForwardProgress = false);
  // The open cursor's records, in its index order and view, copied into the new table
  // DestTableName of DestDatabase ("" this folder, "Memory", or a folder path). Fields marked
  // internal stay behind; computed fields become stored ones with their values.
  void CopyTable(std::string_view DestDatabase, std::string_view DestTableName, bool CopyIndexes,
                 bool ForwardProgress = false);
  // Removes every record; definitions, properties and full-text parameters stay.
  void EmptyTable();
  // The closed cursor's table files renamed into its backup files.
  void BackupTableFiles();
  // The closed cursor's table renamed into Folder under Name; across file systems its files
  // are copied and the originals deleted.
  void MoveTable(TDataDirectory* Folder, std::string_view Name);
  // The open table's index file copied before index work, and put back unless Keep.
  void BackupIndexFile();
  void EndIndexBackup(bool Keep);
  void ClearIndexFile();
  // New definitions, indexes, full-text parameters and properties for the closed cursor's
  // table, keeping its records: only the definitions are written, only changed indexes rebuilt,
  // or the records converted into a new table that replaces this one. Definition.StopWords
  // absent and empty character sets keep the table's; LastAutoIncValue 0xFFFFFFFF keeps its
  // value. Losses go to DataLostCallback; without one a lost record ends the alter unchanged.
  void AlterTable(TTableDefinition& Definition, bool NoBackup, bool ForwardProgress = false,
                  bool ForwardDataLost = false);
  // Causes given to DataLostCallback.
  enum TDataLossCause : uint8_t {
    dlUnknown = 0,
    dlKeyViolation = 1,
    dlValidityCheckFail = 2,
    dlFieldDeletion = 3,
    dlFieldConversion = 4,
  };
  // Tests only: runs when a rebuilt table is about to take the old one's name, the old files
  // already set aside; a throw stands for a failure at that point.
  static inline std::function<void()> BeforeTableReplace;
  // Tests only: runs at each step of putting an upgraded file in place (a kill there stands
  // for a crash at that point).
  static inline std::function<void()> UpgradeReplaceStep;

  // ---- older table formats and their upgrade (CursorUpgrade.cpp) ----
  // Rewrites a table of format versions 0 to 5 in the current one (data file and index
  // definitions; the final repair builds the index pages) and keeps the old files under the
  // upgrade extensions. A current or newer table is logged and left alone. Older encrypted
  // tables and older tables with BLOB fields are refused with 12035 and left untouched: their
  // scrambling and BLOB layouts are unknown here.
  void UpgradeTable(bool ForwardStepProgress = false, bool ForwardLog = false);
  // A default, minimum or maximum text of an older format, written under Formats (those of the
  // table's locale), in the engine's fixed literal form; texts it cannot read stay as they are.
  static std::string ConvertDefaultValue(std::string_view Text, int DataType,
                                         const TFormatSettings& Formats);
  // The stored header bytes (Size of them, at most 512) of a data file as a current 512-byte
  // header: a current one checked (12036 for a foreign signature or a newer version), an older
  // one translated (8961 when shorter than its 127 bytes, 12035 when encrypted).
  static void ReadStoredTableHeader(const uint8_t* Bytes, size_t Size, uint8_t* Header);
  // Whether Size stored bytes are too few for the header their version byte names.
  static bool StoredHeaderTooShort(const uint8_t* Bytes, size_t Size);

  // ---- text import and export, streams, cached updates (CursorTransfer.cpp, CursorStreams.cpp)
  // ---- Delimited text, one record a line with the values of Fields in order; strings are quoted,
  // dates, times and numbers use the caller's formats, NULL and BLOBs are empty. Export writes
  // the cursor's records (11310 on a value it cannot write), import appends the lines (11309
  // with line and column); both answer the records done. With Headers an import may be given
  // no fields: the first line names them.
  uint32_t ExportTable(std::string_view FileName, char Delimiter, uint16_t FieldCount,
                       const TFieldDefinition* Fields, std::string_view DateFormat,
                       std::string_view TimeFormat, char DecimalSeparator, bool Headers,
                       bool InMemory = false);
  uint32_t ImportTable(std::string_view FileName, char Delimiter, uint16_t FieldCount,
                       const TFieldDefinition* Fields, std::string_view DateFormat,
                       std::string_view TimeFormat, char DecimalSeparator, bool Headers,
                       bool InMemory = false);
  // The file a transfer reads or writes: the name as it is, except for a server's client, whose
  // name resolves inside the session's transfer folder ("\" read as "/"); an absolute
  // name, "..", NUL or a link leading out raises 11013 naming the file as given.
  std::string TransferFilePath(std::string_view Name) const;
  // Streams: signature digest, writer's version, fields by name, records. Mode 0 plain records,
  // 1 records with their header (own number, ID, hash, status), 2 the changed records of a
  // cache cursor, applied to the table when loaded. Saving fails with 11313, loading with 11312.
  static constexpr uint8_t StreamPlain = 0;
  static constexpr uint8_t StreamWithHeaders = 1;
  static constexpr uint8_t StreamCachedChanges = 2;
  // The version this engine writes, x 10,000.
  static constexpr int64_t StreamVersion = 43000;
  // Flag only matters to a remote cursor's request.
  void SaveToStream(std::vector<uint8_t>& Buffer, uint8_t Mode, bool Flag = false);
  void LoadFromStream(const uint8_t* Buffer, int64_t Size, uint8_t Mode, bool Flag = false);
  // Cached updates: the cursor's records copied into its private cache cursor, which lives in
  // a private session and in-memory folder of its own; freed again with them.
  void RefreshCacheCursor();
  void FreeCacheCursor();
  TDataCursor* GetCacheCursor() const { return CacheCursor; }
  // Asked when a record of a mode-2 load fails: Operation 0 insert, 1 modification, 2 deletion;
  // Retry when the record failed before. Action (0 when left): 0 raises the error, 1 ends the
  // load, 2 applies the record again, anything else skips it.
  using TUpdateErrorCallback =
      std::function<void(uint8_t* Record, uint8_t Operation, bool Retry,
                         const std::exception_ptr& Error, uint8_t& Action)>;
  void SetUpdateErrorCallback(TUpdateErrorCallback Callback) {
    UpdateErrorCallback = std::move(Callback);
  }
  bool HasUpdateErrorCallback() const { return UpdateErrorCallback != nullptr; }
  uint8_t DoUpdateError(uint8_t* Record, uint8_t Operation, bool Retry,
                        const std::exception_ptr& Error);

  // ---- thin accessors for the B-tree, record and BLOB code ----
  bool IsNaturalOrder() const { return ActiveIndex == NaturalOrderIndex; }
  void ClearKeyList();
  bool FindInKeyList(const uint8_t* Key, uint32_t& Position) const;

  uint32_t GetRootPage() const;
  void SetRootPage(uint32_t Page);
  uint32_t GetTextDataRootPage() const;
  void SetTextDataRootPage(uint32_t Page);
  uint32_t GetFirstFreePage() const;
  void SetFirstFreePage(uint32_t Page);
  // Pinned pages; give them back with ReleaseIndexPage. Null when the table changed on disk
  // while a page was read.
  TPage* AllocIndexPage();
  TPage* AllocTextPage();
  void FreeIndexPageSlot(TPage& Page);
  TPage* ReadIndexPage(uint32_t N);
  TPage* ReadTextPage(uint32_t N);
  void ReleaseIndexPage(TPage* Page);
  // The active index's root page (null when it has none); 8965 when it is damaged.
  TPage* GetRootIndexPage();
  // The first full-text parameter page; 8965 when it is not one.
  TPage* GetFirstTextPage();
  std::unique_ptr<TPage> NewIndexPage();
  void FreeIndexPage(std::unique_ptr<TPage>& Page) { Page.reset(); }
  std::unique_ptr<TRecord> NewRecordBuffer();
  void FreeRecordBuffer(std::unique_ptr<TRecord>& Record) { Record.reset(); }

  // The search path; levels run from 1 to 64, anything deeper is a damaged index (8965).
  uint32_t GetPathPage() const;
  void SetPathPage(uint32_t Page);
  uint32_t GetPathEntry() const;
  void SetPathEntry(uint32_t Entry);
  void ClearPathPages() { PathPages.fill(0); }
  void ClearPathEntries() { PathEntries.fill(0); }
  void PushPathLevel();
  void PopPathLevel();

  uint32_t GetLastRecordID() const;
  void SetLastRecordID(uint32_t Value);
  uint32_t NextRecordID();
  void SetLastAutoIncValue(uint32_t Value);
  uint32_t NextBlobUpdateNumber();

  // Bytes of a record buffer: status, next free, record ID, record hash.
  static uint8_t GetRecordStatus(const uint8_t* Record) { return Record[0]; }
  static void SetRecordStatus(uint8_t* Record, uint8_t Status) { Record[0] = Status; }
  static uint32_t GetNextFree(const uint8_t* Record);
  static void SetNextFree(uint8_t* Record, uint32_t Value);
  static uint32_t GetRecordID(const uint8_t* Record);
  static void SetRecordID(uint8_t* Record, uint32_t Value);
  static void GetRecordHash(const uint8_t* Record, uint8_t* Hash);
  static void SetRecordHash(uint8_t* Record, const uint8_t* Hash);
  uint32_t GetBlobUpdateNumber(uint32_t FieldNo, const uint8_t* Record, bool TableFields);
  void SetBlobUpdateNumber(uint32_t FieldNo, uint8_t* Record, bool TableFields, uint32_t Value);

  uint32_t GetFirstFreeRecord() const;
  void SetFirstFreeRecord(uint32_t Value);
  TRecord* AllocRecordSlot();
  void FreeRecordSlot(TRecord& Record);
  TRecord* GetRecordBuffer(uint32_t N, bool Stamp = false);
  void ReleaseRecordBuffer(TRecord* Record);
  // 8962 with the record's ID when a record handed to a reader fails its stored hash (unless
  // the engine's check is off or the cursor is a repair's).
  void RequireSoundRecord(TRecord& Record);
  // Slot N read ahead in slot order, with one retry when the table changed while it was
  // fetched; 8708 when it stays away. The caller holds it.
  TRecord* ReadSlotForward(uint32_t N);
  // The slots a read by record number takes next, N first: Records[0 .. Count) in ascending
  // order, or the set bits of Bits after N. Its read-ahead follows them, where the cursor's
  // position and view say nothing of what comes next.
  struct TReadAheadGuide {
    const uint32_t* Records = nullptr;
    std::size_t Count = 0;
    const TRecordsBitmap* Bits = nullptr;
    uint32_t From = 0;
  };
  TRecord* ReadSlotForward(uint32_t N, const TReadAheadGuide& Guide);
  TReadAheadGuide ReadGuide;
  int32_t CountGuidedRecords(int32_t Max) const;

  uint32_t GetFirstFreeBlock() const;
  void SetFirstFreeBlock(uint32_t Value);
  TBlock* AllocBlobBlock();
  TBlock* GetBlobBlock(uint32_t N);
  void ReleaseBlobBlock(TBlock* Block);

  // ---- the cursor's state, read and set by the other cursor operations and its callers ----

  // Identity and mode.
  TDataDirectory* Directory = nullptr;
  TDataTable* Table = nullptr;
  uint32_t RemoteHandle = 0;
  std::string TableName;
  std::string FileName;
  bool Active = false;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool Temporary = false;
  bool OpenForRepair = false;
  bool OpenForAlter = false;
  bool QueryResult = false;
  bool QueryResultShared = false;
  bool ReuseOpenTable = false;
  bool NoChangeDetection = false;
  // A write of this cursor left its view as it was (no reposition) on a table whose changes it
  // does not watch (exclusive, private): its next read brings the view up to date first.
  bool ViewBehind = false;
  // The one active filter whose bitmap ChangeFilterByKeys made exactly the records of its
  // condition (a lone one the index answers fully), and the table's change counts then: while
  // they stand, a read in physical order takes the bitmap's word for each record.
  const TFilter* ExactFilter = nullptr;
  uint32_t ExactDataCount = 0;
  uint32_t ExactIndexCount = 0;
  uint32_t ExactBlobCount = 0;
  bool PrivateTable = false;
  bool KeepRecordIDs = false;
  // Appends store no record hash: for a query's private result, which no other cursor opens
  // and whose copies (SaveResult) hash their records anew. An all-zero hash reads as none.
  bool UnhashedAppends = false;
  // Set by a caller of AppendRecords on a private result that builds the primary index's keys
  // of its records itself, as BuildKey would: a private run then builds them so. Checked
  // against BuildKey on each run's first record.
  using TRunKeyBuilder = void (*)(const void* Context, const uint8_t* Record, uint8_t* Key);
  TRunKeyBuilder RunKeyBuilder = nullptr;
  const void* RunKeyContext = nullptr;
  bool NoTriggers = false;
  bool IsCacheCursor = false;
  // Set by the SQL engine and the components; their effects come with their callers.
  bool ChangedByStatement = false;
  bool ViewRestricted = false;
  bool LiveResult = false;
  uint8_t CreationOption = 0;
  // Set once the server cursor stands where its client believes it stands; a positioned request
  // then moves nothing. Cleared by RearmPositionSync when the server ran ahead of the client.
  bool PositionSynchronised = false;
  int32_t ReadAheadCount = 1;
  double FilterTime = 0;
  void* CallbackData = nullptr;

  // Change counters of the data, index and BLOB files, and the table's reopenings, as last seen.
  uint32_t DataChangeCount = 0;
  uint32_t IndexChangeCount = 0;
  uint32_t BlobChangeCount = 0;
  uint32_t ReopenCount = 0;
  // The table's layout (TDataTable::LayoutGeneration) the cursor's definitions were taken from.
  uint32_t LayoutGeneration = 0;

  // Record buffers and the leaf page, held while open.
  std::unique_ptr<TRecord> CurrentRecord;
  std::unique_ptr<TRecord> EditRecord;
  std::unique_ptr<TRecord> ScratchRecord;
  std::unique_ptr<TRecord> HashRecord;
  std::unique_ptr<TPage> CurrentPage;
  // The index file's change counter when CurrentPage was copied from the cache: every write of
  // an index page moves it, so while it holds the copy is the cached page still.
  uint32_t CurrentPageChangeCount = 0;
  bool CurrentPageCounted = false;
  uint32_t PageEntry = 0;
  uint8_t PathDepth = 1;
  std::array<uint32_t, MaxPathLevels> PathPages{};
  std::array<uint32_t, MaxPathLevels> PathEntries{};

  // Position, index and range.
  uint32_t RecordNumber = 0;
  uint32_t PhysicalRecordNumber = 0;
  bool Bof = false;
  bool Eof = false;
  uint8_t ActiveIndex = NoIndexSelected;
  uint16_t ActiveKeyLength = 0;
  // The active index's definition as it was selected: a kept layout's, or SelectedIndexInfo.
  const TIndexDefinition& ActiveIndexInfo() const { return *ActiveIndexDefinition; }
  const TIndexDefinition* ActiveIndexDefinition = &SelectedIndexInfo;
  TIndexDefinition SelectedIndexInfo;
  // The active definition becomes a copy of D (a layout is then loaded for it); the copy.
  TIndexDefinition& SetActiveIndexInfo(const TIndexDefinition& D) {
    SelectedIndexInfo = D;
    ActiveIndexDefinition = &SelectedIndexInfo;
    return SelectedIndexInfo;
  }
  TKeyLayout KeyLayout;
  // The layouts of the indexes selected before, each with the definition it was made from.
  struct TKeptKeyLayout {
    bool Valid = false;
    const TDataTable* Table = nullptr;
    uint32_t RecordLength = 0;
    // The index file's definition generation Info was last found equal at; 0: not yet.
    uint64_t Generation = 0;
    TIndexDefinition Info;
    TKeyLayout Layout;
  };
  // One place per index slot once any is kept, filled as each slot is first kept (a layout is
  // some kilobytes: a cursor that opens, reads a case and closes keeps one or two); never
  // resized after, and an entry never freed before the cursor, as ActiveIndexDefinition may
  // point into it.
  std::vector<std::unique_ptr<TKeptKeyLayout>> KeptKeyLayouts;
  bool TakeKeptKeyLayout(uint8_t IndexNo, const TIndexDefinition& Definition);
  // The kept layout of IndexNo while it still matches the table's definition, else null;
  // nothing is selected.
  const TKeyLayout* KeptLayoutOf(uint8_t IndexNo) const;
  void KeepKeyLayout(uint8_t IndexNo);
  // After the table's field definitions changed.
  void ForgetKeyLayouts();
  bool RangeActive = false;
  uint32_t RangeFirst = 0;
  uint32_t RangeLast = 0;
  TLazyArray<uint8_t, RangeKeySize> RangeStartKey;
  TLazyArray<uint8_t, RangeKeySize> RangeEndKey;
  // Both range keys are zeros from this many bytes on.
  uint32_t RangeKeyUsed = 0;
  TRecordsBitmap RangeBitmap;
  uint32_t VisibleCount = 0;
  TRecordsBitmap VisibleBitmap;
  std::vector<std::vector<uint8_t>> KeyList;
  uint32_t KeyListIndex = 0;
  uint32_t KeyListPosition = 0;

  // Filters.
  std::vector<std::shared_ptr<TFilter>> Filters;
  bool FiltersActive = false;

  // Definitions: entry i - 1 holds field i.
  std::vector<std::unique_ptr<TFieldDefinition>> FieldDefs;
  uint16_t FieldCount = 0;
  uint16_t RecordSize = 0;
  bool HasConstraints = false;
  bool HasDefaults = false;
  bool HasComputedFields = false;
  bool HasAutoInc = false;
  bool ComputingFields = false;
  uint32_t LocaleID = 0;
  std::array<uint8_t, 256> SortTable{};

  std::vector<std::unique_ptr<TBlobBuffer>> OpenBlobs;

  // Full-text index parameters.
  TLocaleStringList StopWords;
  TTextIndexCharSet SpaceChars;
  TTextIndexCharSet IncludeChars;
  bool TextParamsLoaded = false;
  bool TextParamsChanged = false;

  TStepProgressCallback StepProgressCallback;
  TLogCallback LogCallback;
  TProgressCallback ProgressCallback;
  TDataLostCallback DataLostCallback;

  // What the components hang on the cursor; freed at Close.
  std::unique_ptr<TCursorAttachment> TriggerRecord;
  std::unique_ptr<TCursorAttachment> RecordWrapper;

  // Remote state.
  std::vector<uint8_t> Bookmark;
  uint32_t RemoteRecordCount = 0;
  std::array<uint8_t, 27> LastRequestHeader{};
  std::vector<uint8_t> RecordBlock;
  uint32_t RecordBlockPosition = 0;
  std::array<uint8_t, 27> RecordBlockHeader{};

 private:
  explicit TDataCursor(TDataDirectory* Folder);

  // The steps of Open and Close after the table is attached.
  // Raises 8961, saying to repair it, for a table a crash cut that awaits its repair.
  void RefuseTableAwaitingRepair() const;
  // Raises 8708, saying that its structure changed, once another process changed the structure
  // of the table below this cursor: it would read and write records in the old layout.
  void RefuseChangedLayout() const;
  void OpenLocal();
  void CloseLocal();
  void CloseTableAndDefinitions(bool Release, std::exception_ptr Failure);
  void ClearDefinitionState();
  // Index selection (no repositioning), the range and filter bitmaps of the view, and
  // repositioning after a change.
  void SelectIndex(uint8_t IndexNo);
  void RecomputeBitmaps();
  void Reposition();
  // Computed fields follow a write of a stored field.
  void CalculateFields(uint8_t* Record);

  // Computed fields of FieldDefs get offsets from Base on; RecordSize follows.
  void PlaceComputedFields(uint16_t Base);
  void SetFieldOrigin(TFieldDefinition& D) const;
  // The session password whose digest the header carries, asking the session's callback until
  // one is supplied (10498 when none is).
  std::string FindTablePassword(const TDataFileHeader& Header, bool AskForIt);

  // The data-file header of a closed cursor's table, read from disk.
  TDataFileHeader ReadClosedHeader();
  const TDataFileHeader& HeaderOf(TDataFileHeader& Closed);
  // One header value, of the open table or read from disk when the cursor is closed.
  template <class T>
  T HeaderValue(T TDataFileHeader::*Member) {
    TDataFileHeader Closed;
    const TDataFileHeader& H = HeaderOf(Closed);
    // The header is packed: copy the bytes, a direct load may be misaligned.
    T Value;
    std::memcpy(&Value, &(H.*Member), sizeof(T));
    return Value;
  }
  std::string ShortenName(std::string_view Name) const;
  TFieldDefinition* SystemFieldDefinition(uint32_t FieldNo);
  TFieldDefinition* FieldByNameOrNull(std::string_view Name);
  void RequireTable() const;
  uint32_t CheckedPathLevel() const;
  void GetFieldValue(const TFieldDefinition& D, const uint8_t* Record, bool& IsNull,
                     void* Value) const;
  void SetFieldValue(const TFieldDefinition& D, uint8_t* Record, bool BlobNull,
                     const void* Value) const;

  // ---- private helpers of the B-tree (CursorBTree.cpp) ----
  // The pages from the root (level 1) down to the leaf of one change, pinned while it runs.
  using TTreePath = std::vector<THeldBuffer<TPage>>;
  // The cursor's path for one key change, its room kept for the next: a bulk write changes a
  // key of every index for each record. Its pages are let go when the change ends, however it
  // ends; a change inside another takes a path of its own.
  TTreePath ChangePathRoom;
  struct TChangePath {
    explicit TChangePath(TDataCursor& C)
        : Path(C.ChangePathRoom.empty() ? C.ChangePathRoom : FOwn) {}
    ~TChangePath() { Path.clear(); }
    TChangePath(const TChangePath&) = delete;
    TChangePath& operator=(const TChangePath&) = delete;
    TTreePath FOwn;
    TTreePath& Path;
  };
  [[noreturn]] void RaiseIndexCorrupt() const;
  void CheckSearchable(const TPage& Page) const;
  int CompareEntry(const TPage& Page, uint32_t N, const uint8_t* Key, uint32_t Length) const;
  bool BinarySearchPage(const TPage& Page, const uint8_t* Key, uint32_t Length, uint32_t& N) const;
  // BinarySearchPage over Count keys of KeyLength bytes, Stride bytes apart.
  bool SearchKeys(const uint8_t* Keys, size_t Stride, uint32_t Count, uint32_t KeyLength,
                  const uint8_t* Key, uint32_t Length, uint32_t& N) const;
  template <class TVisit>
  TWalkResult DescendOnce(const TPageSearch& Search, uint32_t& N, uint32_t& Position,
                          TVisit&& Visit);
  TWalkResult StaleOrCorrupt() const;
  TWalkResult StepOnce(TPage& Page, uint32_t& N, uint32_t& Position, bool Forward, bool& Moved);
  TWalkResult StepWhile(TPage& Page, uint32_t& N, uint32_t& Position, bool Forward, bool InRange,
                        bool Visible, bool& Moved);
  TPage* ReadTreePage(uint32_t PageNo);
  // Path cleared and started at the root, the kept path entries reset.
  void StartChangePath(TTreePath& Path);
  // SetPathPage, SetPathEntry and PushPathLevel in one step, for the descents of a change.
  void EnterPathLevel(uint32_t PageNo, uint32_t Entry);
  void DescendForChange(const uint8_t* Key, bool ForInsert, TTreePath& Path);
  // Where a key of the active index goes, found once for the unique check and the insert.
  struct TPreparedInsert {
    uint8_t Index = 0;
    uint32_t Root = 0;
    uint32_t After = 0;
    TTreePath Path;
    uint8_t Depth = 1;
    std::array<uint32_t, MaxPathLevels> Pages{};
    std::array<uint32_t, MaxPathLevels> Entries{};
    std::vector<uint8_t> Key;
  };
  // Keys appended in order go after the last key of the last leaf, reached along the last
  // entries without a search. False (Path empty) when Key does not sort after that key, or when
  // the index's keys came out of order lately.
  // Root: the index's root page as the caller has just read it.
  bool DescendToAppendAtEnd(const uint8_t* Key, uint32_t Root, TTreePath& Path, uint32_t& After);
  std::array<uint8_t, kIndexSlotCount> AppendEndMisses{};
  // Per index, the pages of the last walk along the last entries, kept unpinned from one append
  // to the next (a prepared INSERT runs once per row): only a hint, each page taken again only
  // while the cache still holds it for its number and the tree still leads through it.
  struct TAppendEndHint {
    const TDataTable* Table = nullptr;
    uint32_t Root = 0;
    uint8_t Levels = 0;  // 0: none kept
    std::array<uint32_t, MaxPathLevels> Pages{};
    std::array<TPage*, MaxPathLevels> Buffers{};
  };
  std::vector<TAppendEndHint> AppendEndHints;
  // Path (and the path entries) set to the active index's hinted walk to its last leaf, every
  // page pinned; false, Path empty, when any part of the hint no longer holds.
  bool TakeAppendEndHint(uint32_t Root, TTreePath& Path);
  void KeepAppendEndHint(const TTreePath& Path);
  // AppendRecords: per index, the path to the last leaf its last key went into, pinned, while
  // that leaf is still the last one and holds After keys.
  std::vector<TPreparedInsert> BatchEnds;
  // One record of AppendRecords; true when it wrote BLOB data.
  bool AppendInBatch(uint8_t* Record);
  // Stores the hash of the prepared append S (none for unhashed appends; kept as it came for a
  // copy keeping its record IDs unless ComputeHash); True when computed from S's bytes.
  bool HashAppend(uint8_t* S, bool ComputeHash);
  // Puts the prepared append S into its new slot (held in Held), counts and numbers it, each
  // step with its undo in Undo, which also takes back the first KeysAdded keys of S.
  TRecord* StoreAppendedRecord(uint8_t* S, uint32_t Slot, bool Hashed, uint32_t LastID,
                               uint32_t LastAutoInc, const uint32_t& KeysAdded, TUndoList& Undo,
                               THeldBuffer<TRecord>& Held);
  bool BatchEndHolds(const TPreparedInsert& End);
  // Key with Slot as the new last entry of End's leaf, which is the last leaf of the active
  // index; End still leads there afterwards unless the leaf had to split.
  void AppendKeyAtEnd(TPreparedInsert& End, const uint8_t* Key, uint32_t Slot);
  // The key of the selected index at the place the batch found for it (none: a fresh descent);
  // true when the kept path still ends on the last leaf, just past this key.
  bool AddKeyAtBatchPlace(TPreparedInsert& End, const uint8_t* Key, uint32_t Slot);
  void DropBatchEnds();
  // AppendRecords into a statement's private in-memory result (no other process or cursor
  // opens it) while no hook can run between its records: the run's records go in without the
  // per-record frame, and a record that fails is taken back alone before its error goes on.
  bool AppendsPrivateRun() const;
  void AppendPrivateRun(uint8_t* const* Records, std::size_t Count);
  // The slot a record of the run goes into, pinned: a new one at the end made without a search
  // of the cache while the table has no free slot.
  TRecord* TakeRunSlot();
  // Takes back what the run stored of its failing record: its keys (the first KeysAdded), its
  // count, numbers and its slot Taken (0: none).
  void UndoPrivateAppend(uint32_t Taken, bool Counted, uint32_t KeysAdded, uint32_t LastID,
                         uint32_t LastAutoInc);
  uint32_t AppendEndSkips = 0;
  // Fills Place; true when the active index already holds Key.
  bool FindInsertPlace(const uint8_t* Key, TPreparedInsert& Place);
  // The path levels of the last descent into Place, and back from it as the current ones: only
  // the levels a path holds are copied, the levels past them left zero.
  void KeepPathIn(TPreparedInsert& Place) const;
  void TakePathOf(const TPreparedInsert& Place);
  // AddKey at Place when it still fits, by a fresh descent otherwise.
  void AddKeyAt(TPreparedInsert* Place, const uint8_t* Key, uint32_t RecordNo);
  void InsertAt(TTreePath& Path, uint32_t After, const uint8_t* Key, uint32_t RecordNo);
  // Where the key an append put into the index the cursor walks landed (Page 0: not known), so
  // that the cursor is placed on the new record without a second descent.
  struct TInsertedKey {
    uint8_t Index = 0;
    uint32_t Page = 0;
    uint32_t Entry = 0;
    uint32_t Position = 0;
  };
  TInsertedKey InsertedKey;
  bool TrackInsertedKey = false;
  // After a delete removed the key of the index the cursor walks: where the key after it
  // stands now (Page 0: not known), for the placement on the next record.
  TInsertedKey FollowingKey;
  bool TrackRemovedKey = false;
  bool PlaceOnFollowingKey();
  // Stands on the appended record in Slot from InsertedKey; False when that place no longer
  // holds it or the view would not stop there, and the cursor must search.
  bool PlaceOnInsertedKey(uint32_t Slot);
  // A placement on an appended key leaves the leaf in the cache and copies it only when a step
  // walks from there: a bulk load places the cursor after every row and seldom steps. Until
  // then CurrentPage is not the position's leaf; its entry's key and reference are kept here.
  struct TPendingLeaf {
    uint32_t Page = 0;
    uint8_t Index = 0;
    uint32_t Slot = 0;
    uint32_t KeyLength = 0;
    TLazyArray<uint8_t, RangeKeySize> Key;
  };
  TPendingLeaf PendingLeaf;
  // The pending leaf copied as it is in the cache now, the entry found again in it; without
  // it CurrentPage is left empty, and a step searches from the current record.
  void TakePendingLeaf();
  void UpdateParentKey(TTreePath& Path, uint32_t Level, const uint8_t* Key);
  void InsertIntoPage(TTreePath& Path, uint32_t Level, uint32_t After, const uint8_t* Key,
                      uint32_t Reference, uint32_t Count);
  // The first KeepLeft entries stay (0: half of them).
  void SplitPage(TPage& Left, TPage& Right, uint32_t KeepLeft = 0);
  void RemoveFromPage(TTreePath& Path, uint32_t Level, uint32_t N);
  // Where the last key removal of each index went, page and entry per level (the leaf last):
  // removals in key order, as a delete of rows read in order makes them, meet the same entries
  // again. Only a guess, checked against the page before it is used, and tried only while
  // removals keep to one place: scattered ones would pay for the checks and gain nothing.
  static constexpr uint32_t RemoveHintLevels = 8;
  struct TRemoveHint {
    std::array<uint32_t, RemoveHintLevels> Pages{};
    std::array<uint32_t, RemoveHintLevels> Entries{};
    // The last removal stood next to the one before it in the same leaf: worth trying.
    bool Near = false;
  };
  TLazyArray<TRemoveHint, kIndexSlotCount> RemoveHints;
  // DescendForChange for a removal, trying the entries of the index's last removal first.
  void DescendForRemove(const uint8_t* Key, TTreePath& Path);
  // Sign of entry N of Page against Key, in BinarySearchPage's order.
  int EntryOrder(const TPage& Page, uint32_t N, const uint8_t* Key) const;
  void UnlinkAndFree(TPage& Page);
  void RebalanceBranch(TTreePath& Path, uint32_t Level);
  void CollapseRoot(TPage& Root);
  // Depth 0 stands for the root whose count the caller checks.
  bool VerifyPage(uint32_t PageNo, const uint8_t* ExpectedKey, uint32_t ExpectedCount,
                  uint32_t Depth, std::vector<bool>& Seen, uint64_t& Keys);

  // ---- private helpers of record blocks (CursorRecordBlocks.cpp) ----
  // Reads on from the position into the block's slots.
  uint16_t ReadBlock(bool Forward, uint32_t& Count, uint8_t* Records, uint8_t* Bookmarks);
  void UnpackRecord(const uint8_t* Packed, const TBlockBlobs& Blobs, uint8_t* Record,
                    bool NewBlobs);

  // ---- private helpers of navigation (CursorNavigation.cpp) ----
  // Operation between the change detection (unless Detect is false) and the release of the
  // table read lock, which runs on every exit path. Nested operations share the outer one's.
  template <class F>
  auto ReadOperation(F&& Operation, bool Detect = true) {
    ++ReadScopeDepth;
    bool Left = false;
    try {
      if (Detect) CheckForChangeDetection();
      if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        Operation();
        Left = true;
        LeaveReadScope(false);
      } else {
        auto Result = Operation();
        Left = true;
        LeaveReadScope(false);
        return Result;
      }
    } catch (...) {
      if (!Left) LeaveReadScope(true);
      throw;
    }
  }
  void LeaveReadScope(bool Quiet);
  // Releases the read lock this cursor holds; Quiet swallows a failure (another error is on
  // its way).
  void EndNavigationRead(bool Quiet);
  // The table read lock for a page or record read outside the cache; False when the table
  // changed meanwhile.
  static bool ReadLockForUnit(TDataCursor* Cursor, TDataTable& Table);
  static const bool NavigationHooksInstalled;
  // One step in the direction that the range and the filters allow; the way back ignores the
  // range, which only the way forward may have left.
  TWalkResult StepAcceptable(bool Forward, TPage& Page, uint32_t& N, uint32_t& Position,
                             bool& Moved);
  TWalkResult StepBack(bool Forward, TPage& Page, uint32_t& N, uint32_t& Position, bool& Moved);
  bool EntryInRange(const TPage& Page, uint32_t N) const;
  bool EntryAcceptable(const TPage& Page, uint32_t N) const;
  // The leaf found by a search becomes the position.
  void TakeLeaf(uint32_t N, uint32_t Position);
  // A search leaf to descend into; the position moves only when it is taken.
  TPage& SearchLeaf();
  // CurrentPage has just been copied from the cache.
  void NoteCurrentPageCopied();
  void GotoIndexEdge(bool First);
  void SkipInIndex(int32_t Count);
  // A statement's own result read forward within the leaf copy the cursor holds: the step
  // GetNextRecord takes, without its frame. False, with nothing moved, wherever the general
  // step is needed (a change, filters, a range, the leaf's end, anything unusual).
  bool ReadNextInResultLeaf(uint8_t* Buffer);
  // Steps over invisible records, ahead first, then back; no current record when both fail.
  void VerifyDirection(bool Forward, int Direction);
  // Natural order: the visible slot at or after N, else before it; 0 when none.
  uint32_t NearestVisibleSlot(uint32_t N) const;
  uint16_t ReadRecord(uint16_t Code, uint8_t* Buffer);
  uint32_t ReadScopeDepth = 0;
  bool ReadLockHeld = false;
  // The operation took the table's read slot itself, and gives it back at its end.
  bool ReadLockOwned = false;
  bool TakeNavigationReadLock(TDataTable& On);
  std::unique_ptr<TPage> FSearchLeaf;

  // ---- private helpers of find and ranges (CursorFind.cpp) ----
  // Bytes of the first Count key fields.
  uint32_t KeyFieldsLength(uint32_t Count) const;
  // The comparison length of a search on Count fields and Partial characters; 0 for a
  // search on the whole key.
  uint32_t SearchLength(uint32_t Count, uint16_t Partial) const;
  // A prefix search (Length) or a whole-key one, checked and moved to the last record when
  // it ran past the end.
  bool SearchKey(uint8_t* Key, uint32_t Length, bool Nearest);
  bool KeyInRange(const uint8_t* Record);
  // Into the search leaf: entry N at Position, the first key not below Key (Lower) or the
  // last key not above it; False when there is none.
  bool KeyBound(const uint8_t* Key, bool Lower, uint32_t& N, uint32_t& Position);
  // The range and visible-record bitmaps of the view; natural order sees every slot in use.
  void RebuildVisibleBitmap();
  void SetRangeBits();
  void SizeBitmaps();
  void SetVisibility(uint32_t RecordNo, bool Visible);

  // ---- private helpers of locks and editing (CursorLocks.cpp, CursorEditing.cpp) ----
  bool TakesNoLocks() const { return Exclusive || PrivateTable; }
  // The slot of the current record; 0 when the cursor stands on none.
  uint32_t CurrentSlot() const;
  void ForgetRecordLock(uint32_t RecordNo);
  void NoteRecordLock(uint32_t RecordNo);
  // A bit per record, as the table keeps them: a cursor may hold thousands, and each lock and
  // unlock looks its record up without allocating.
  TRecordsBitmap HeldRecordLocks;
  uint32_t HeldRecordLockCount = 0;
  // See InPlaceBuffer: never dereferenced before the cache vouches for it.
  TRecord* FInPlaceBuffer = nullptr;
  std::vector<uint32_t> HeldSemaphores;
  bool HeldTableLock = false;
  bool WriteLockTaken = false;
  uint32_t ReadLockDepth = 0;
  // The strict read took the table's read slot itself.
  bool ReadLockTaken = false;
  bool TakeReadLock();
  // The slot whose edit BeginRecordEdit began.
  uint32_t EditSlot = 0;
  void RunRecordWrite(uint8_t ErrorKind, uint8_t* Record, const std::function<void()>& Body);
  void FireTrigger(TTriggerKind Kind, uint8_t* Record, uint8_t* OldRecord);
  void AppendOnce(uint8_t* Record, bool Reposition, bool ComputeHash, bool SkipUniqueCheck,
                  bool KeepAutoInc, bool KeepOwnNumber);
  // The key a completed AppendOnce put into index IndexNo, built from the stored bytes; it
  // holds until the cursor's next append.
  const uint8_t* AppendedKey(uint8_t IndexNo) { return AppendKey(IndexNo); }
  // Kept: the record bytes every key is made from (see KeyBytesOfIndexes); while the stored and
  // the new record agree on them no key is built, checked or moved.
  // AsRead: see ModifyKeysKept.
  void ModifyRecordWith(uint8_t* Record, bool UnlockAfter, bool Reposition, bool SkipUniqueCheck,
                        const TKeyBytes* Kept, const uint8_t* AsRead = nullptr);
  void ModifyOnce(uint8_t* Record, bool UnlockAfter, bool Reposition, bool SkipUniqueCheck,
                  const TKeyBytes* Kept, const uint8_t* AsRead);
  bool KeyBytesKept(const TKeyBytes& Keys, const uint8_t* Old, const uint8_t* New) const;
  // AtSlot 0: the current record; else that slot, Record the row as the caller read it.
  void DeleteOnce(uint8_t* Record, bool Reposition, uint32_t AtSlot = 0);
  // The rows of DeleteRecords taken together: how many of them, from the first, it deleted (0
  // when none could go this way, with nothing changed).
  size_t DeleteTogether(const uint32_t* Slots, const uint8_t* Records, size_t Count);
  size_t DeleteTogetherLocked(const uint32_t* Slots, const uint8_t* Records, size_t Count);
  // Removes the keys at Order (Stride bytes apart in Keys) from the active index, a leaf's run
  // of them under one descent; Removed counts those gone, in Order's order.
  void RemoveKeysInOrder(const uint8_t* Keys, size_t Stride, const std::vector<uint32_t>& Order,
                         size_t& Removed);
  // The stored records and keys of the rows DeleteTogether takes, reused from one to the next.
  std::vector<uint8_t> BatchOldRecords;
  std::vector<uint8_t> BatchKeys;
  std::vector<uint32_t> BatchOrder;
  // 9729 when a unique index holds the new record's key, keeping where each unique key goes in
  // AppendPlaces (slot I for index I) and the key in AppendKey(I); bit I set for each key built.
  uint64_t CheckUniqueKeysForAppend(const uint8_t* Record);
  // Reused by every append: no allocation per record.
  std::vector<TPreparedInsert> AppendPlaces;
  std::vector<uint8_t> AppendKeys;
  // Room for the key of index IndexNo in AppendKeys.
  uint8_t* AppendKey(uint32_t IndexNo);
  // The record's key of index IndexNo, which becomes the active one, built in Into (room for
  // RangeKeySize bytes).
  uint8_t* IndexKeyInto(uint8_t IndexNo, const uint8_t* Record, uint8_t* Into);
  // The keys of Old (and of New, unless null) for indexes 0 to Count - 1, into EditKeys: an
  // edit or delete builds each once, with no allocation per record.
  void BuildEditKeys(const uint8_t* Old, const uint8_t* New, uint32_t Count);
  // Room in EditKeys for the keys of indexes 0 to Count - 1.
  void SizeEditKeys(uint32_t Count);
  uint8_t* EditKey(uint32_t IndexNo, bool New);
  // The edit leaves the key of index IndexNo as it was.
  bool EditKeyKept(uint32_t IndexNo) const;
  std::vector<uint8_t> EditKeys;
  std::vector<uint32_t> EditKeyLengths;
  // Per index: the edit changes its key (set by BuildEditKeys).
  std::vector<uint8_t> EditKeyChanges;
  bool KeyBytesSame(const TKeyLayout& L, const uint8_t* Old, const uint8_t* New) const;
  // The stored record an edit or delete replaces, lent to each write in turn (a nested write
  // finds it lent and takes its own).
  std::vector<uint8_t> SpareOldRecord;
  // The slot keeps its BLOB chains: their handles go from the stored record into the new one.
  void KeepBlobHandles(uint8_t* Record, const uint8_t* Stored);
  void StoreRecordHash(uint8_t* Record);
  bool ConstraintFails(const TFieldDefinition& D, const uint8_t* Record, std::string_view Limit,
                       bool Minimum);
  TRecord* RequireRecordSlot(TRecord* Record);
  // Record ID and hash: which record a slot holds.
  static constexpr uint32_t RecordIdentityOffset = 5;
  using TRecordIdentity = std::array<uint8_t, 20>;
  // Locks the slot an append writes, reading the free slot again after each wait (another
  // writer may have filled it meanwhile); answers the slot locked.
  uint32_t LockAppendSlot(uint32_t Slot, bool& Locked);
  // Whether the slot an append took is still free, new or holds the append's own record.
  bool SlotHoldsAppend(const TRecord& Record, const TRecordIdentity& Identity) const;
  // Whether the slot holds a record in use with the hash of Record.
  bool StoredRecordMatches(uint32_t Slot, const uint8_t* Record);
  // Whether a change or delete of the slot, ending within the call, needs no record lock of
  // its own; refuses a record another cursor of the table has locked.
  bool WriteGuardedByTransaction(uint32_t Slot);
  // The written record's part of the cursor's view; Old is null for an append, New for a delete.
  void UpdateViewAfterWrite(uint32_t Slot, const uint8_t* Old, const uint8_t* New);
  uint16_t StoredRecordSize() const { return Table->GetRecordSize(); }
  void AddIndex(const TIndexDefinition& Definition, bool Primary, bool DropDuplicates);
  // Builds index IndexNo from every record; False when the data-loss callback stopped it.
  bool BuildIndexKeys(uint8_t IndexNo, bool Primary, bool DropDuplicates,
                      std::vector<uint32_t>& Purges);
  void RemoveIndex(uint8_t IndexNo, bool RebuildPrimary);
  void FreeIndexPages(uint8_t IndexNo, uint32_t PageNo, uint32_t Depth);
  void RebuildPrimaryKeys();
  // Every record's keys into every index; the record count set by the way.
  void RebuildAllKeys();
  // Key length and field count of a definition about to be added; 10026 for a bad key.
  void CompleteIndexDefinition(TIndexDefinition& Definition, bool Primary);
  void AddRemoteIndexDefinition(const TIndexDefinition& Definition, bool Primary);
  // ExpectedIndexes against the table's definitions: each difference logged (with
  // ", error fixed" unless VerifyOnly) and, unless VerifyOnly, written in without keys. True
  // when anything differed.
  bool WriteExpectedIndexDefinitions(const std::function<void(const std::string&)>* Log,
                                     bool VerifyOnly);
  // Same key fields, flags and options (names and lengths aside).
  static bool SameKeyLayout(const TIndexDefinition& A, const TIndexDefinition& B);
  // The index file as its copy from before a build.
  void RestoreIndexFile();
  // After an index change: no range, the index before (or 0), bitmaps and the first record.
  void SelectRemoteIndexAfterChange();
  void ResetViewAfterIndexChange(uint8_t IndexNo);

  // ---- private helpers of BLOBs and word keys ----
  // An open BLOB with what only the cursor knows of it.
  struct TOpenBlob : TBlobBuffer {
    using TBlobBuffer::TBlobBuffer;
    uint8_t Mode = BlobReadMode;
    // Freed together with the record write that stores it.
    bool AutoFree = false;
    int32_t Handle = 0;
    // The server's reference of a remote cursor's BLOB.
    int32_t RemoteHandle = 0;
  };
  class TTextColumnSource final : public TColumnSource {
   public:
    explicit TTextColumnSource(TDataCursor& Cursor) : FCursor(Cursor) {}
    bool TextSearch(uint16_t FieldNo, std::string_view FieldName, std::string_view Search,
                    std::string_view ColumnText) override;
    uint32_t TextOccurs(uint16_t FieldNo, std::string_view FieldName, std::string_view Search,
                        std::string_view ColumnText) override;
    int32_t LastAutoIncValue() override;
    std::string SourceName() const override;

   private:
    TDataCursor& FCursor;
  };
  const TFieldDefinition& BlobField(uint32_t FieldNo, bool TableFields);
  TOpenBlob* FindOpenBlob(int32_t Handle) const;
  // The open BLOB whose handle the field holds; 10030 when none.
  TOpenBlob& ResolveBlobHandle(uint32_t FieldNo, const uint8_t* Record, bool TableFields);
  TOpenBlob* BlobOfField(const TFieldDefinition& D, const uint8_t* Record) const;
  uint32_t OpenLocalBlob(const TFieldDefinition& D, uint8_t* Record, uint8_t Mode, bool AutoFree,
                         bool Load);
  uint32_t OpenRemoteBlob(uint32_t FieldNo, uint8_t* Record, uint8_t Mode, bool TableFields,
                          bool AutoFree);
  // False when the record is out of date (the block carries another update number).
  bool LoadBlob(TOpenBlob& Blob);
  void SaveBlob(TOpenBlob& Blob);
  void EmptyBlobChain(TOpenBlob& Blob);
  void StoreBlobHandle(TOpenBlob& Blob, uint8_t* Record, int32_t Handle);
  void ReleaseBlob(TOpenBlob& Blob, uint8_t* Record);
  // The open BLOBs that Given's fields name, written into Record (steps of every write).
  std::vector<TOpenBlob*> RecordBlobs(const uint8_t* Given) const;
  void UpdateBlobHandles(const std::vector<TOpenBlob*>& Blobs, uint8_t* Record, bool Adopt);
  void AssignBlobUpdateNumbers(const std::vector<TOpenBlob*>& Blobs, uint8_t* Record);
  bool WriteModifiedBlobs(const std::vector<TOpenBlob*>& Blobs);
  void CopyBlobFieldsTo(const uint8_t* Record, uint8_t* Stored) const;
  // Opens every BLOB field of Record for writing, marked to go with the write, cut to 0.
  void EmptyRecordBlobs(uint8_t* Record);
  // Steps 1 to 4 of every write for the record's BLOBs; True when blocks were written.
  bool WriteRecordBlobs(const std::vector<TOpenBlob*>& Blobs, uint8_t* Record, uint8_t* Stored,
                        uint32_t Slot);
  // The String and memo fields of the full-text index, as table definitions.
  std::vector<const TFieldDefinition*> TextIndexFields();
  bool IsTextIndexField(const TFieldDefinition& D);
  bool IsStopWord(const std::string& Word);
  // Visit gets each non-stop word's key in turn, the full-text index selected; False when a
  // visit said so.
  bool VisitWordKeys(uint16_t FieldNo, uint32_t RecordID, const TTextWords& Words,
                     const std::function<bool(const uint8_t* Key)>& Visit);
  // The words of a field's text after the engine's text-index filter.
  void FieldWords(uint16_t FieldNo, std::string_view Text, TTextWords& Words);
  // The texts an append indexes: String values and the memos of Given's modified BLOBs.
  void VisitAddedTexts(
      const uint8_t* Given, const uint8_t* Record,
      const std::function<void(uint16_t FieldNo, uint32_t ID, std::string_view Text)>& Visit);
  void RemoveAddedTextKeys(const uint8_t* Given, const uint8_t* Record) noexcept;
  // Builds (Verify false) or checks the record's word keys, reading memos from their chains.
  bool RecordTextIndexKeys(uint8_t* Record, uint32_t Slot, bool Verify);
  uint32_t NextBlobHandle = 0;
  TTextColumnSource FColumnSource{*this};

  // ---- private helpers of filters ----
  struct TScanRestart {};
  std::vector<std::shared_ptr<TFilter>>::iterator FilterPosition(TFilter* Filter);
  void SetRemoteFiltersActive(TFilter* Filter, bool Active);
  void UpdateFiltersActive();
  bool HasActiveFilters() const;
  // Rebuilds the bitmaps of Only (or of every active filter), recounts and rebuilds the key list.
  // DependentsOnly: just the dependent filters, whose bitmaps rest on the filters before them.
  void RebuildFilterView(TFilter* Only, bool DependentsOnly = false);
  void RebuildFilterBitmap(TFilter& F);
  void CountVisibleRecords();
  void BuildVisibleKeyList();
  // The visible-key list stands for the view in the active index's order.
  bool VisibleKeyListUsable() const;
  // Key (of the active index) is the list's last (Last) or first key, and no other entry
  // has it.
  bool EndsVisibleKeyList(bool Last, const uint8_t* Key) const;
  void FinishFilterChange(bool Rebuild, TFilter* Only);
  bool FilterPasses(TFilter& F, uint32_t RecordNo, const uint8_t* Record);
  bool FiltersPass(uint32_t RecordNo, const uint8_t* Record);
  bool EvaluatesTrue(TExpToken& Node, const uint8_t* Record);
  bool ScanYields = true;
  void ClearFreeSlots(TRecordsBitmap& B);
  void ApplyCondition(TExpToken& Node, TRecordsBitmap& B);
  void EstimateCondition(TExpToken& Node);
  void RangesBitmap(const std::vector<TKeyRange>& Ranges, bool Complement, TRecordsBitmap& B);
  bool ConditionRanges(const TExpToken& Node, const TExpToken* Item, std::vector<TKeyRange>& Ranges,
                       bool& Complement);
  uint32_t ScanStride(const TRecordsBitmap& B, bool AndParent) const;
  bool YieldReadLock();
  bool ConditionIndex(const TExpToken& Node, uint8_t& IndexNo, const TExpToken*& Column) const;
  bool KeyRangeFilterIndex(TFilter& Filter, uint8_t& IndexNo) const;
  // A filter whose AND chain holds an indexed condition, changed in place by the records of
  // its old and new keys alone (CursorFilterChange.cpp); False when it needs the full rebuild.
  bool ChangeFilterByKeys(TFilter& F);
  // The records of Condition's keys in index IndexNo, appended; False when there are more
  // than Limit or the condition selects by a complement.
  bool CollectConditionKeys(const TExpToken& Condition, uint8_t IndexNo,
                            std::vector<uint32_t>& Records, std::size_t Limit);
  // Keeps the records that pass every part of the chain but Lead, which selected them.
  void KeepPassingRecords(const std::vector<TExpToken*>& Parts, const TExpToken* Lead,
                          std::vector<uint32_t>& Records);
  // The records of the active index's keys in Range, in key order; False when there are more
  // than Limit.
  bool CollectKeyRange(const TKeyRange& Range, std::vector<uint32_t>& Records, std::size_t Limit);
  // The same read from the pinned leaves without copying them; Complete false when the walk
  // met something the general walk must judge (a change of the file, a damaged link).
  bool CollectKeysInLeaf(const uint8_t* Start, const TKeyRange& Range,
                         std::vector<uint32_t>& Records, std::size_t Limit, bool& Complete);
  // The keys of the active index in Range; False when a key on a bound's edge leaves it open.
  bool CountKeyRange(const TKeyRange& Range, uint32_t& Count);
  // The first key Range takes in (High: the last), its bound padded or the index's edge. Only
  // the active key's bytes are written, not the whole largest key: every filter built or
  // estimated searches its ranges' edges.
  void RangeEdgeKey(const TKeyRange& Range, bool High, uint8_t* Key) const;
  bool KeyForConstant(const TExpToken& Column, const TExpToken& Constant, uint8_t* Key);

  // ---- private helpers of verification and repair ----
  struct TRepairRun;
  enum class TBlobCheck : uint8_t { Sound, Fixed, Stale };
  TBlobCheck CheckBlobChain(uint32_t FirstBlock, uint32_t RecordID, uint32_t RecordNo,
                            uint32_t UpdateNo, bool VerifyOnly, bool AdoptUpdateNumbers);
  void RunRepair(TRepairRun& Run);
  void RepairRecord(TRepairRun& Run, uint32_t Slot);
  // False when a BLOB reference of the record was bad.
  bool RepairRecordBlobs(TRepairRun& Run, uint8_t* Record, uint32_t Slot, uint32_t ID);
  bool RecordKeysPresent(uint8_t* Record, uint32_t Slot);
  // Whether the key the record gives is not the one the old primary index holds for its slot
  // (False when the index cannot tell).
  bool KeyChangedSinceIndexed(TRepairRun& Run, uint8_t* Record, uint32_t Slot);
  // A slot in use that zeroed bytes cannot be told from: status, ID and hash all zero (whatever
  // the fields hold: a zeroed block may end inside them), or fields all zero under a hash that
  // does not hold for them. No record to keep.
  bool EmptySlot(const uint8_t* Record);
  // A NULL in a field the table requires, or in a field of its primary key.
  bool NullWhereRefused(const uint8_t* Record);
  // Frees a slot that holds no record the table can keep; the old index names what it held.
  void FreeUnusableSlot(TRepairRun& Run, uint32_t Slot, uint8_t* Record, uint32_t ID);
  bool IndexTreesSound(TRepairRun& Run);
  // The old primary index's entries that lead past the data's end or to a record the record
  // pass found damaged, read before the rebuild empties the index file.
  std::vector<TLostPrimaryKey> EntriesOfSuspectRecords(const TRepairRun& Run);
  // Of those, the ones whose key the rebuilt primary index does not hold.
  void KeepKeysTheRebuildLost(std::vector<TLostPrimaryKey>& Entries);
  void RequireRecordOfEntry(const TRecord& R);
  void RequireSoundAfterRepair();
  void RebuildIndexes(TRepairRun& Run);
  void RepairCounters(TRepairRun& Run);
  // Slot N read with one retry; 8962 (file corrupt) when it stays unreadable.
  void ReadSlotForRepair(uint32_t N, uint8_t* Target);
  void WriteSlotForRepair(uint32_t N, const uint8_t* Source);
  // The current date and time as log lines give it, yyyy-mm-dd hh:nn:ss.
  static std::string LogTimeText();
  // A repair open with an index page size no page can have: the size the definitions give is
  // put in its place in memory before any page is read, the stored one kept for the report.
  void UsableIndexPageSizeForRepair();
  // The physical count of the header, at most the slots the data file holds.
  uint32_t SlotsOnDiskForRepair();
  bool IndexPageSizeDamaged = false;
  uint32_t DamagedIndexPageSize = 0;
  std::vector<TRepairedRecord> FRepairedRecords;
  std::vector<TLostPrimaryKey> FLostPrimaryKeys;
  TTableCut FTableCut;
  // The error of the last verification's first kind of finding; 0 when it found none.
  uint16_t FVerifyFinding = 0;
  std::string FRepairCopyFolder;
  // The table's files (and its journal) copied into a new DAMAGED_ folder beside them, synced;
  // 9218 when they cannot be.
  void CopyTableFilesAside();

  // ---- private helpers of whole-table operations and alter table ----
  struct TRebuild;
  static uint32_t RoundUpToEight(uint32_t Size);
  // This open table's definitions and properties, as a new table would be created from them.
  TTableDefinition CurrentTableDefinition();
  // A folder of the session opened for the new table; Work closes it again.
  void OpenWorkFolder(TRebuild& Work, std::string_view Name, std::string_view Path);
  // A copy's destination database Name ("" this cursor's) for a server's client, through the
  // session's folder and rights services: right 4 there, and 6 when TableName exists.
  void OpenClientDestination(TRebuild& Work, std::string Name, std::string_view TableName);
  // The exclusive cursor on a new table Name of Work made from Definition, open in natural
  // order and keeping the record IDs it is given.
  TDataCursor* CreateTargetCursor(TRebuild& Work, const std::string& Name,
                                  TTableDefinition& Definition, bool ForAlter);
  // Value of field FromNo of Record (this cursor) into field ToNo of Target (Into's buffer):
  // BLOBs whole, other values as stored or converted; False when a value does not convert.
  bool CopyFieldValue(const TFieldDefinition& From, uint8_t* Record, uint32_t FromNo,
                      TDataCursor& Into, const TFieldDefinition& To, uint32_t ToNo,
                      uint8_t* Target);
  // The closed table TableName replaced by the closed table Work built: the old files are set
  // aside (backup files, or a temporary name with NoBackup) and come back when the move fails.
  // Work keeps the built table only when it took the name, or when the next open of the table
  // is to move it in.
  void ReplaceTableWith(TRebuild& Work, bool NoBackup);
  // The three parts of alter table.
  void AlterDefinitions(const TTableDefinition& T, uint32_t LastAutoInc);
  void AlterIndexes(const TTableDefinition& T, uint32_t LastAutoInc, bool NoBackup,
                    bool TextChanged);
  void AlterByRebuild(TTableDefinition& T, bool NoBackup);
  // A loss told to the callback unless it stopped asking (or Always); Continue keeps its answer.
  void ReportLoss(uint8_t Cause, const std::string& Message, bool& Continue, bool& StopAsking,
                  bool Always = false);

  // ---- private helpers of older table formats ----
  // Puts the upgraded file Temp in the place of Name, which is kept as Kept.
  void ReplaceWithUpgraded(const std::string& Temp, const std::string& Name,
                           const std::string& Kept, bool InMemory);
  // The index part and the repair, also of an upgrade a kill stopped after its data file.
  void FinishUpgrade(uint8_t Version, uint16_t FieldCount, bool ForwardStepProgress,
                     bool ForwardLog);
  bool FinishStoppedUpgrade(const std::string& Base, bool ForwardStepProgress, bool ForwardLog);
  // The same on disk with Name always present; false when hard links are not available.
  bool ReplaceKeepingName(const std::string& Temp, const std::string& Name,
                          const std::string& Kept);
  // The older index file's definitions in a new index file without pages.
  void UpgradeIndexDefinitions(uint8_t Version, uint16_t FieldCount);

  // ---- private helpers of transfers, streams and cached updates ----
  class TStreamReader;
  class TStreamWriter;
  // 0 first, then whenever Done / Total has grown by the progress step; 100 is the caller's.
  // Last starts at NoProgress; Final reports 100 unless that was the last report.
  static constexpr uint16_t NoProgress = 0xFFFF;
  void ReportProgress(uint64_t Done, uint64_t Total, uint16_t& Last, bool Final = false);
  void WriteStreamRecord(TStreamWriter& Out, uint8_t* Record, uint32_t OwnNumber, uint8_t Mode);
  struct TStreamField;
  // Null Record reads past the values.
  void ReadStreamValues(TStreamReader& In, uint8_t* Record,
                        const std::vector<TStreamField>& Fields);
  // One record of a mode-2 load on the table; False when the load is to end.
  bool ApplyCachedRecord(uint8_t* Record, uint32_t OwnNumber, uint8_t Status);
  // Physical record N of the table becomes current; 8708 when it is not in use.
  void StandOnPhysicalRecord(uint32_t N);
  // A cache cursor's slots up to this one hold the copies of its refresh; those after it were
  // added in the cache and have no record in the table.
  uint32_t CacheLoadedSlots = 0;
  TUpdateErrorCallback UpdateErrorCallback;
  std::unique_ptr<TDataSession> CacheSession;
  std::unique_ptr<TDataDirectory> CacheFolder;
  // Owned by CacheFolder.
  TDataCursor* CacheCursor = nullptr;

  std::unique_ptr<TCursorRemote> FRemote;
};

}  // namespace peldan
