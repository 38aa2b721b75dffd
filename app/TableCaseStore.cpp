/*
 * Stores a case as one header record and its history rows, both keyed by code and case number, and
 * reads them back. Writes, and the checks that guard them, go through one template that opens both
 * tables inside a transaction; the private helpers for reading, writing and removing rely on this
 * and open nothing themselves. The table components are shared by all operations, so a key range
 * set for one step is cleared again before the next step uses the table. Engine errors are not
 * handled on the way, but two functions turn them into a message and a decision on repair.
 */
#include "app/TableCaseStore.h"

#include <cmath>
#include <string>
#include <vector>

#include "app/AppExceptionHandler.h"
#include "app/OpenTables.h"
#include "engine/components/Field.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANTable.h"
#include "engine/storage/EngineErrors.h"
#include "engine/support/CodePage.h"

namespace tessary {

using peldan::TPELDANTable;
using peldan::TVariant;

namespace {

peldan::TField& Field(TPELDANTable& t, const char* name) {
  return *t.FieldByName(name);
}

// The code alone is the leading part of the key, so a range from this key to itself spans all
// cases of the code. With the number added it names one case.
std::vector<TVariant> Key(int32_t code) {
  return {TVariant(code)};
}
std::vector<TVariant> Key(int32_t code, int32_t seq) {
  return {TVariant(code), TVariant(seq)};
}

// A text the code page cannot hold would be refused by the field deep inside the save; the
// user is told which of the wizard's fields holds it.
void SetText(TPELDANTable& t, const char* name, const char* caption, const std::string& text) {
  // Only the flag matters here; the converted text is dropped and the field is given the UTF-8
  // text.
  bool ok = true;
  (void)peldan::Utf8ToCp932(text, &ok);
  if (!ok)
    throw ECaseStoreError(std::string("【") + caption + "】に使用できない文字が含まれています。");
  Field(t, name).SetAsString(text);
}

TStoredCaseHeader ReadHeader(TPELDANTable& t) {
  TStoredCaseHeader h;
  h.Code = Field(t, "CODE").AsInteger();
  h.Seq = Field(t, "SEQ").AsInteger();
  h.Name = Field(t, "NAME").AsString();
  h.GyosyaName = Field(t, "GYOSYA_NAME").AsString();
  h.Biko = Field(t, "BIKO").AsString();
  // The whole part of a date-time value is the day and the fraction the time, so 45000.75 becomes
  // day 45000.
  h.StartDay = static_cast<int32_t>(std::trunc(Field(t, "START_DAY").AsDateTime()));
  h.KeisanKind = Field(t, "KEISAN_KIND").AsInteger();
  h.Riritsu = Field(t, "RIRITSU").AsFloat();
  h.KabaraiRiritsu = Field(t, "KABARAI_RIRITSU").AsFloat();
  h.StartKari = Field(t, "START_KARI").AsInteger();
  h.NowZan = Field(t, "NOW_ZAN").AsInteger();
  h.HikinaosigoZan = Field(t, "HIKINAOSIGO_ZAN").AsInteger();
  h.SyonitiUmu = Field(t, "SYONITI_UMU").AsBoolean();
  h.HikiRiritu = Field(t, "HIKI_RIRITU").AsInteger();
  h.SeisanKind = Field(t, "SEISAN_KIND").AsInteger();
  h.CheckBox = Field(t, "CHECKBOX").AsInteger();
  return h;
}

// The 14 fields after the key.
void WriteHeaderFields(TPELDANTable& t, const TStoredCaseHeader& h) {
  // The record must already be in edit or append state, and the caller posts it. The key fields
  // are left to the caller too, as they are set only on a new record.
  SetText(t, "NAME", "債務者名", h.Name);
  SetText(t, "GYOSYA_NAME", "債権者名", h.GyosyaName);
  SetText(t, "BIKO", "備考", h.Biko);
  Field(t, "START_DAY").SetAsDateTime(h.StartDay);
  Field(t, "KEISAN_KIND").SetAsInteger(h.KeisanKind);
  Field(t, "RIRITSU").SetAsFloat(h.Riritsu);
  Field(t, "KABARAI_RIRITSU").SetAsFloat(h.KabaraiRiritsu);
  Field(t, "START_KARI").SetAsInteger(h.StartKari);
  Field(t, "NOW_ZAN").SetAsInteger(h.NowZan);
  Field(t, "HIKINAOSIGO_ZAN").SetAsInteger(h.HikinaosigoZan);
  Field(t, "SYONITI_UMU").SetAsBoolean(h.SyonitiUmu);
  Field(t, "HIKI_RIRITU").SetAsInteger(h.HikiRiritu);
  Field(t, "SEISAN_KIND").SetAsInteger(h.SeisanKind);
  Field(t, "CHECKBOX").SetAsInteger(h.CheckBox);
}

TStoredHistoryRow ReadRow(TPELDANTable& t) {
  TStoredHistoryRow r;
  r.SeqNo = Field(t, "SEQNO").AsInteger();
  r.Date = std::trunc(Field(t, "DATE").AsDateTime());
  r.Kariire = Field(t, "KARIIRE").AsInteger();
  r.Hensai = Field(t, "HENSAI").AsInteger();
  r.Riritsu = Field(t, "RIRITSU").AsFloat();
  return r;
}

// Code and number come from the arguments and not from the row, so rows read from one case can be
// written under another; CopyCase depends on this.
void AppendRow(TPELDANTable& t, int32_t code, int32_t seq, const TStoredHistoryRow& r) {
  t.Append();
  Field(t, "CODE").SetAsInteger(code);
  Field(t, "SEQ").SetAsInteger(seq);
  Field(t, "SEQNO").SetAsInteger(r.SeqNo);
  Field(t, "DATE").SetAsDateTime(r.Date);
  Field(t, "KARIIRE").SetAsInteger(r.Kariire);
  Field(t, "HENSAI").SetAsInteger(r.Hensai);
  Field(t, "RIRITSU").SetAsFloat(r.Riritsu);
  t.Post();
}

// Deletes every row of the case; the number deleted.
int DeleteRows(TPELDANTable& rows, int32_t code, int32_t seq) {
  // Both ends of the range are the same key, so only this case's rows are visible. The loop has no
  // Next: after a deletion the cursor stands on the following row, and a further step would skip
  // it.
  rows.SetKeyRange(Key(code, seq), Key(code, seq));
  rows.First();
  int deleted = 0;
  while (!rows.Eof()) {
    rows.Delete();
    ++deleted;
  }
  rows.ClearKeyRange();
  return deleted;
}

}  // namespace

TTableCaseStore::TTableCaseStore(peldan::TPELDANDatabase& database, TPELDANTable& cases,
                                 TPELDANTable& rows)
    : database_(database), cases_(cases), rows_(rows) {}

std::string TTableCaseStore::Folder() const {
  return database_.Directory();
}

std::string TTableCaseStore::FailureReason(const std::exception& error) const {
  // Errors that are not the engine's, such as ECaseStoreError, already carry a text for the user
  // and are returned as they are.
  const auto* engine = dynamic_cast<const peldan::EPELDANEngineError*>(&error);
  if (!engine) return error.what();
  const char* meaning = nullptr;
  switch (engine->ErrorCode) {
    case peldan::PELDAN_OSEACCES:
      meaning =
          "ファイルへのアクセスが拒否されました（他のパソコンが使用中か、アクセス権がありません）"
          "。";
      break;
    case peldan::PELDAN_OSENOENT:
      meaning =
          "ファイルまたはフォルダが見つかりません（サーバーとの通信が切れた可能性があります）。";
      break;
    case peldan::PELDAN_LOCKED:
    case peldan::PELDAN_READLOCK:
    case peldan::PELDAN_WRITELOCK:
    case peldan::PELDAN_TRANSLOCK:
    case peldan::PELDAN_LOCKREADLOCK:
    case peldan::PELDAN_LOCKWRITELOCK:
    case peldan::PELDAN_RECLOCKFAILED:
      meaning = "他のパソコンがデータベースを使用中です。";
      break;
    case peldan::PELDAN_READERR:
    case peldan::PELDAN_WRITEERR:
      meaning = "ファイルの読み書きに失敗しました。";
      break;
    case peldan::PELDAN_HEADERCORRUPT:
    case peldan::PELDAN_FILECORRUPT:
    case peldan::PELDAN_INDEXCORRUPT:
    case peldan::PELDAN_OLDVERSION:
    case peldan::PELDAN_BADSIGNATURE:
      meaning = IsCutRefusal(error)
                    ? "前回の異常終了でデータファイルの末尾が失われたため、修復が必要です。"
                    : "データベースのファイルが破損しているため、修復が必要です。";
      break;
    // Listed so that the range test under default cannot give them the message about a lost
    // connection; the engine's text is then returned alone.
    case peldan::PELDAN_OSEMFILE:
    case peldan::PELDAN_OSENOMEM:
    case peldan::PELDAN_OSENOTSAM:
      break;
    default:
      // The rest of the system's errors on the folder's files and locks (a dead handle, a share
      // that went away): the engine's text beside it names the folder and the system's reason.
      if (engine->ErrorCode >= 11000 && engine->ErrorCode <= 11099)
        meaning =
            "データベースフォルダに接続できません（サーバーとの通信が切れた可能性があります）。";
      break;
  }
  // The engine's own text stays beside it, for support; not its advice to run a statement.
  const std::string text = EngineErrorText(error).toStdString();
  return meaning ? std::string(meaning) + "\r\n" + text : text;
}

bool TTableCaseStore::NeedsRepair(const std::exception& error) const {
  const auto* engine = dynamic_cast<const peldan::EPELDANEngineError*>(&error);
  // The code and the table named in the error decide together, and an error of another kind never
  // asks for a repair.
  return engine && IsTableDamage(engine->ErrorCode, engine->ErrorTable);
}

template <class F>
auto TTableCaseStore::InTransaction(F&& body) {
  // The database must be open before its transaction starts, and it stays open afterwards.
  database_.Open();
  const std::vector<std::string> tables = {cases_.TableName(), rows_.TableName()};
  database_.StartTransaction(&tables);
  try {
    // Declared inside the try block so that its destructor runs before the handler below, whatever
    // the body raises.
    TOpenTables open{&cases_, &rows_};
    // The result is held in a variable while the tables are closed and the work committed, so the
    // body has to return a value.
    auto result = body();
    // Closing comes before the commit: if it raises, Commit is not reached and the changes are
    // rolled back.
    open.Close();
    database_.Commit();
    return result;
  } catch (...) {
    // The tables are closed by now, so no pending edit outlives the rollback.
    if (database_.InTransaction()) try {
        // An error of the rollback itself is swallowed, so the caller sees the one that stopped
        // the work.
        database_.Rollback();
      } catch (...) {
      }
    throw;
  }
}

// Both tables must be open. A case without history rows is still a case and comes back with an
// empty list; only a missing header gives nullopt.
std::optional<TStoredCase> TTableCaseStore::ReadCase(int32_t code, int32_t seq) {
  if (!cases_.FindByKeyValues(Key(code, seq))) return std::nullopt;
  TStoredCase c;
  c.Header = ReadHeader(cases_);
  rows_.SetKeyRange(Key(code, seq), Key(code, seq));
  for (rows_.First(); !rows_.Eof(); rows_.Next()) c.Rows.push_back(ReadRow(rows_));
  rows_.ClearKeyRange();
  return c;
}

std::optional<TStoredCase> TTableCaseStore::LoadCase(int32_t code, int32_t seq) {
  // This read takes no transaction, so the case may change on another machine before it is saved;
  // SaveCaseIfUnchanged compares it again for that reason.
  TOpenTables open{&cases_, &rows_};
  std::optional<TStoredCase> c = ReadCase(code, seq);
  open.Close();
  return c;
}

void TTableCaseStore::WriteCase(const TStoredCase& c) {
  const int32_t code = c.Header.Code, seq = c.Header.Seq;
  // The lookup also places the cursor on the record that Edit then changes.
  if (cases_.FindByKeyValues(Key(code, seq))) {
    cases_.Edit();
  } else {
    cases_.Append();
    Field(cases_, "CODE").SetAsInteger(code);
    Field(cases_, "SEQ").SetAsInteger(seq);
  }
  WriteHeaderFields(cases_, c.Header);
  cases_.Post();
  // The old rows are all removed and the new ones appended, so a row dropped or renumbered in the
  // wizard leaves nothing behind. Between the two steps the case has no history, which is why this
  // must run inside a transaction.
  DeleteRows(rows_, code, seq);
  for (const TStoredHistoryRow& r : c.Rows) AppendRow(rows_, code, seq, r);
}

void TTableCaseStore::SaveCase(const TStoredCase& c) {
  InTransaction([&] {
    WriteCase(c);
    // The value means nothing; InTransaction needs one to hand back.
    return 0;
  });
}

// Call it in the transaction that writes the new case, or two machines could get the same number.
// Gaps are not filled: with cases 0, 1 and 4 the next is 5. Once the highest case is deleted its
// number is given out again.
int32_t TTableCaseStore::NextCaseNumber(int32_t code) {
  cases_.SetKeyRange(Key(code), Key(code));
  cases_.Last();
  const int32_t next = cases_.IsEmpty() ? 0 : Field(cases_, "SEQ").AsInteger() + 1;
  cases_.ClearKeyRange();
  // The highest permitted number itself can still be used; the error comes with the one after it
  // and rolls the transaction back.
  if (next > kMaxCaseNumber) throw ECaseStoreError(kCaseLimitMessage);
  return next;
}

void TTableCaseStore::AddCase(TStoredCase& c) {
  const int32_t seq = InTransaction([&] {
    // The number is set on a copy, and the caller's case receives it only after the commit. A
    // failed save therefore leaves the caller's case as it was.
    TStoredCase numbered = c;
    numbered.Header.Seq = NextCaseNumber(c.Header.Code);
    WriteCase(numbered);
    return numbered.Header.Seq;
  });
  c.Header.Seq = seq;
}

std::optional<int32_t> TTableCaseStore::CopyCase(int32_t code, int32_t seq) {
  return InTransaction([&]() -> std::optional<int32_t> {
    // The whole case is in memory before NextCaseNumber moves the cursor of the same table.
    // Changing the number in the header is enough to make it a new case, because WriteCase takes
    // the key of the rows from there.
    std::optional<TStoredCase> c = ReadCase(code, seq);
    if (!c) return std::nullopt;
    c->Header.Seq = NextCaseNumber(code);
    // The field cuts a name that no longer fits; the suffix goes first.
    c->Header.Name += "(コピー)";
    c->Header.GyosyaName += "(コピー)";
    WriteCase(*c);
    return c->Header.Seq;
  });
}

bool TTableCaseStore::RemoveCase(int32_t code, int32_t seq) {
  bool found = cases_.FindByKeyValues(Key(code, seq));
  if (found) cases_.Delete();
  // DeleteRows stands first so that it runs in every case; behind "found ||" it would be skipped
  // and the rows left without a header. Rows that have no header are removed too and count as a
  // deletion.
  return DeleteRows(rows_, code, seq) > 0 || found;
}

bool TTableCaseStore::DeleteCase(int32_t code, int32_t seq) {
  return InTransaction([&] { return RemoveCase(code, seq); });
}

// The check reads inside the write's transaction, so no other machine can change the case
// between the comparison and the write.
TCaseCheck TTableCaseStore::SaveCaseIfUnchanged(const TStoredCase& c, TStoredCase& loaded) {
  return InTransaction([&] {
    // The comparison looks under the number in loaded while the write goes to the number in c, so
    // both must name the same case. Any result but Unchanged writes nothing, and the transaction
    // then commits without a change.
    const TCaseCheck check =
        CheckStoredCase(ReadCase(loaded.Header.Code, loaded.Header.Seq), loaded);
    if (check == TCaseCheck::Unchanged) WriteCase(c);
    return check;
  });
}

TCaseCheck TTableCaseStore::DeleteCaseIfUnchanged(TStoredCase& loaded) {
  return InTransaction([&] {
    const TCaseCheck check =
        CheckStoredCase(ReadCase(loaded.Header.Code, loaded.Header.Seq), loaded);
    // The result is not needed, since the case was read a moment ago in this same transaction.
    if (check == TCaseCheck::Unchanged) RemoveCase(loaded.Header.Code, loaded.Header.Seq);
    return check;
  });
}

std::optional<TCaseListEntry> TTableCaseStore::ReadEntry(int32_t code, int32_t seq) {
  if (!cases_.FindByKeyValues(Key(code, seq))) return std::nullopt;
  TCaseListEntry e;
  e.Header = ReadHeader(cases_);
  rows_.SetKeyRange(Key(code, seq), Key(code, seq));
  // Counted while the range is set, so the number covers this case's rows only and none of them
  // has to be read.
  e.RowCount = rows_.RecordCount();
  rows_.ClearKeyRange();
  return e;
}

TCaseCheck TTableCaseStore::DeleteListedCase(const TCaseListEntry& listed) {
  const int32_t code = listed.Header.Code, seq = listed.Header.Seq;
  return InTransaction([&] {
    // Read again inside the transaction, so the comparison and the deletion see the same state.
    // The contents of the rows are not compared, as a list entry holds only their number.
    const std::optional<TCaseListEntry> stored = ReadEntry(code, seq);
    if (!stored) return TCaseCheck::Deleted;
    if (*stored != listed) return TCaseCheck::Changed;
    RemoveCase(code, seq);
    return TCaseCheck::Unchanged;
  });
}

std::vector<TCaseListEntry> TTableCaseStore::ListCases(int32_t code) {
  TOpenTables open{&cases_, &rows_};
  std::vector<TCaseListEntry> list;
  cases_.SetKeyRange(Key(code), Key(code));
  for (cases_.First(); !cases_.Eof(); cases_.Next()) {
    TCaseListEntry e;
    e.Header = ReadHeader(cases_);
    // This range is set on the other table, so the scan over the cases keeps its own range and
    // position.
    rows_.SetKeyRange(Key(code, e.Header.Seq), Key(code, e.Header.Seq));
    e.RowCount = rows_.RecordCount();
    rows_.ClearKeyRange();
    list.push_back(std::move(e));
  }
  cases_.ClearKeyRange();
  open.Close();
  return list;
}

}  // namespace tessary
