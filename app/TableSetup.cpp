// CreateTables: the application tables made when missing, the case table upgraded to its
// current fields, and the shared settings row reconciled with this machine's registry.
#include <QDir>
#include <QString>
#include <QThread>
#include <memory>

#include "app/AppExceptionHandler.h"
#include "app/ApplicationTables.h"
#include "app/DamagedTables.h"
#include "app/DataModule.h"
#include "app/SharedSettings.h"
#include "app/TableAccess.h"
#include "app/TessaryG.h"
#include "engine/components/Field.h"
#include "engine/components/Messages.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/cursor/DataCursor.h"
#include "engine/storage/DataDirectory.h"
#include "engine/storage/EngineErrors.h"
#include "engine/storage/EngineFile.h"
#include "platform/settings/Registry.h"
#include "workbench/core/MessageService.h"

namespace tessary {

namespace {

using peldan::TPELDANTable;
using peldan::TVariant;

constexpr std::string_view kUpgradeCopy = "SinseiT13b";

// A table that another machine is creating this moment is held by it for a short while.
bool HeldByItsCreator(const peldan::EPELDANEngineError& E) {
  return E.ErrorCode == peldan::PELDAN_OSEACCES;
}

// Runs the body again while another machine holds a table it is creating, up to about 5 s.
template <class F>
auto WhileAnotherCreates(F&& Body) {
  for (int Attempt = 1;; ++Attempt) {
    try {
      return Body();
    } catch (const peldan::EPELDANEngineError& E) {
      if (!HeldByItsCreator(E) || Attempt >= 50) throw;
    }
    QThread::msleep(100);
  }
}

// Deleted through the engine, which refuses a file somebody holds open.
void DeleteTableFile(std::string_view Table, const char* Extension) {
  const QString Path = FindTableFile(Table, Extension);
  if (Path.isEmpty()) return;
  peldan::TEngineFile File(false);
  File.FileName = Path.toStdString();
  File.DeleteFile();
}

peldan::TDataDirectory& EngineFolder(TDataModule1& Module) {
  Module.PELDANDatabase1->Open();
  auto* Folder = dynamic_cast<peldan::TDataDirectory*>(Module.PELDANDatabase1->Handle());
  if (!Folder) peldan::DatabaseError("The database folder is not a local folder");
  return *Folder;
}

void CreateIfMissing(TPELDANTable& Table, std::string_view Name, void (*Define)(TPELDANTable&)) {
  if (HasTableFile(Name, ".dat")) return;
  // An index file left without its data file: the table's cases were there and are gone. The
  // program still starts with the table empty, so that the backup can be restored from it.
  const bool Lost = (Name == kSinseiT13 || Name == kSinseiT32) && HasTableFile(Name, ".idx");
  BindTable(Table, std::string(Name) + ".dat");
  Define(Table);
  try {
    CreateApplicationTable(Table);
  } catch (const peldan::EPELDANEngineError& E) {
    // Another machine made it a moment ago, or is making it now.
    const bool Raced = E.ErrorCode == peldan::PELDAN_TABLEEXISTS || HeldByItsCreator(E);
    if (!Raced || !HasTableFile(Name, ".dat")) throw;
    return;
  }
  if (Lost) {
    const QString Table = QString::fromUtf8(Name.data(), qsizetype(Name.size()));
    Messages().Show(QStringLiteral("ﾃｰﾌﾞﾙ【%1】のデータファイル（%1.dat）が見つかりません。\r\n"
                                   "空のﾃｰﾌﾞﾙを作成しました。ﾊﾞｯｸｱｯﾌﾟがある場合は"
                                   "【データのバックアップ＆復元】の【復元】で元に戻して下さい。")
                        .arg(Table)
                        .toStdString(),
                    std::string(), TMsgIcon::Warning, TMsgButtons::Ok);
  }
}

// The copy takes the case table's name. Each rename refuses to replace a file, so the stale
// index of a half-deleted old table goes first.
void ReplaceByCopy(TDataModule1& Module) {
  if (!HasTableFile(kSinseiT13, ".dat")) DeleteTableFile(kSinseiT13, ".idx");
  EngineFolder(Module).RenameTable(std::string(kUpgradeCopy), nullptr, std::string(kSinseiT13),
                                   false);
}

// What an upgrade stopped by a crash or an error left behind: once the old table is deleted the
// copy is complete (it was counted first) and only its renames remain; while the old table is
// there, the copy may be partial and goes.
void FinishInterruptedUpgrade(TDataModule1& Module) {
  const bool CopyData = HasTableFile(kUpgradeCopy, ".dat"),
             CopyIndex = HasTableFile(kUpgradeCopy, ".idx");
  if (!CopyData && !CopyIndex) return;
  const bool Data = HasTableFile(kSinseiT13, ".dat"), Index = HasTableFile(kSinseiT13, ".idx");
  const bool DataRenamed = Data && !Index && !CopyData && CopyIndex;
  if ((!Data && CopyData) || DataRenamed) {
    ReplaceByCopy(Module);
    return;
  }
  DeleteTableFile(kUpgradeCopy, ".dat");
  DeleteTableFile(kUpgradeCopy, ".idx");
}

// A case table without CHECKBOX, or one whose primary index takes no single Smallint key,
// predates the current fields.
bool NeedsUpgrade(TPELDANTable& Cases) {
  return WithOpen(Cases, [&] {
    if (!Cases.FindField("CHECKBOX")) return true;
    try {
      Cases.FindByKeyValues({TVariant(1)});
    } catch (const std::exception&) {
      return true;
    }
    return false;
  });
}

void CopyCases(TPELDANTable& Old, TPELDANTable& Copy) {
  static const char* const kIntegers[] = {"CODE",        "SEQ",        "KEISAN_KIND",
                                          "START_KARI",  "NOW_ZAN",    "HIKINAOSIGO_ZAN",
                                          "HIKI_RIRITU", "SEISAN_KIND"};
  static const char* const kTexts[] = {"NAME", "GYOSYA_NAME", "BIKO"};
  static const char* const kFloats[] = {"RIRITSU", "KABARAI_RIRITSU"};
  peldan::TField* OldCheckBox = Old.FindField("CHECKBOX");
  for (Old.First(); !Old.Eof(); Old.Next()) {
    Copy.Append();
    // A field the old row leaves empty stays empty.
    auto Each = [&](const char* Name, auto&& Assign) {
      peldan::TField* From = Old.FindField(Name);
      if (From && !From->IsNull()) Assign(*From, *Copy.FieldByName(Name));
    };
    for (const char* Name : kIntegers)
      Each(Name, [](peldan::TField& F, peldan::TField& T) { T.SetAsInteger(F.AsInteger()); });
    for (const char* Name : kTexts)
      Each(Name, [](peldan::TField& F, peldan::TField& T) { T.SetAsString(F.AsString()); });
    for (const char* Name : kFloats)
      Each(Name, [](peldan::TField& F, peldan::TField& T) { T.SetAsFloat(F.AsFloat()); });
    Each("START_DAY",
         [](peldan::TField& F, peldan::TField& T) { T.SetAsDateTime(F.AsDateTime()); });
    Each("SYONITI_UMU",
         [](peldan::TField& F, peldan::TField& T) { T.SetAsBoolean(F.AsBoolean()); });
    Copy.FieldByName("CHECKBOX")->SetAsInteger(OldCheckBox ? OldCheckBox->AsInteger() : 0);
    Copy.Post();
  }
}

void UpgradeSinseiT13(TDataModule1& Module) {
  std::unique_ptr<TPELDANTable> Copy(new TPELDANTable(&Module));
  BindTable(*Copy, std::string(kUpgradeCopy) + ".dat");
  DefineSinseiT13(*Copy);
  CreateApplicationTable(*Copy);
  TPELDANTable& Old = *Module.SinseiT13;
  int OldCount = 0, CopyCount = 0;
  WithOpen(Old, [&] {
    WithOpen(*Copy, [&] {
      OldCount = Old.RecordCount();
      CopyCases(Old, *Copy);
      // On disk before the old table goes.
      Copy->Cursor()->FlushBuffers(true, false, true, true, false);
      Copy->Cursor()->FlushOSBuffers();
      CopyCount = Copy->RecordCount();
    });
  });
  if (CopyCount != OldCount)
    peldan::DatabaseError("SinseiT13: the upgraded copy holds " + std::to_string(CopyCount) +
                          " of " + std::to_string(OldCount) + " cases");
  Module.Environment().UpgradeStep(TUpgradeStep::CopyMade);
  Module.SinseiT13->DeleteTableFiles();
  Module.Environment().UpgradeStep(TUpgradeStep::OldTableDeleted);
  ReplaceByCopy(Module);
}

void ReconcileSharedSettings(TDataModule1& Module) {
  TRegIniFile Ini(Module.Registry(), QString::fromStdString(RegKey));
  // Under the table's transaction lock, so two machines setting up at once make one row.
  const std::vector<std::string> Tables{std::string(kOpcfg)};
  peldan::TPELDANDatabase& Database = *Module.PELDANDatabase1;
  Database.StartTransaction(&Tables);
  try {
    if (Module.FirstSettingsRow())
      LoadSettingsFromDb(Module, Ini);
    else
      SaveSettingsToDb(Ini, Module);
    Database.Commit();
  } catch (...) {
    if (Database.InTransaction()) Database.Rollback();
    throw;
  }
}

}  // namespace

void CreateTables(TDataModule1& Module) {
  std::exception_ptr Damage;
  // A damaged table is left for the exception handler; the others are set up all the same.
  auto Guarded = [&](auto&& Body) {
    try {
      Body();
      return true;
    } catch (const peldan::EPELDANEngineError& E) {
      if (!IsTableDamage(E.ErrorCode, E.ErrorTable)) throw;
      if (!Damage) Damage = std::current_exception();
      return false;
    }
  };
  auto Check = [&](std::string_view Name) {
    // A table another machine holds is checked by a later start.
    CheckApplicationTable(EngineFolder(Module), Name);
  };

  FinishInterruptedUpgrade(Module);
  if (HasTableFile(kSinseiT13, ".dat")) {
    BindTable(*Module.SinseiT13, std::string(kSinseiT13) + ".dat");
    Guarded([&] {
      Check(kSinseiT13);
      if (WhileAnotherCreates([&] { return NeedsUpgrade(*Module.SinseiT13); }))
        UpgradeSinseiT13(Module);
    });
  } else {
    CreateIfMissing(*Module.SinseiT13, kSinseiT13, DefineSinseiT13);
  }
  CreateIfMissing(*Module.SinseiT32, kSinseiT32, DefineSinseiT32);
  Guarded([&] { Check(kSinseiT32); });
  CreateIfMissing(*Module.CSConM, kCSConM, DefineCSConM);
  Guarded([&] { Check(kCSConM); });
  CreateIfMissing(*Module.Opcfg, kOpcfg, DefineOpcfg);
  Guarded([&] {
    Check(kOpcfg);
    WhileAnotherCreates([&] { ReconcileSharedSettings(Module); });
  });
  if (Damage) std::rethrow_exception(Damage);
}

}  // namespace tessary
