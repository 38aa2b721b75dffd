#include "app/DataModule.h"

#include <stdlib.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>

#include "app/AppExceptionHandler.h"
#include "app/ApplicationTables.h"
#include "app/TableAccess.h"
#include "app/TessaryG.h"
#include "engine/components/Field.h"
#include "engine/components/PELDANDatabase.h"
#include "engine/components/PELDANTable.h"
#include "engine/storage/EngineErrors.h"
#include "platform/settings/IniFile.h"
#include "platform/settings/Registry.h"
#include "workbench/Utilities.h"
#include "workbench/core/MessageService.h"

namespace tessary {

namespace {

using peldan::TPELDANTable;
using peldan::TVariant;

const QString kConst = QStringLiteral("CONST");
const QString kDBCreateFile = QStringLiteral("DBCreate.ini");
constexpr int kLockPollMs = 3000;
constexpr int kLockPolls = 20;

// Why the tables cannot be written in the folder; empty when they can. A file is made and
// removed there: the permission bits alone say nothing of read-only mounts, ACLs or root.
QString UnwritableReason(const QString& Folder) {
  // Without its trailing "/", which would hide a file of that name.
  const QFileInfo Info(Folder.size() > 1 && Folder.endsWith(u'/') ? Folder.chopped(1) : Folder);
  if (!Info.exists()) return QStringLiteral("フォルダがありません");
  if (!Info.isDir()) return QStringLiteral("フォルダではありません");
  QByteArray Probe = QFile::encodeName(Folder + QStringLiteral(".write-test-XXXXXX"));
  const int Fd = ::mkstemp(Probe.data());
  if (Fd < 0) return QString::fromLocal8Bit(std::strerror(errno));
  ::close(Fd);
  ::unlink(Probe.constData());
  return {};
}

// A message box of the set-up (default caption of its kind); the answer.
TMsgResult Show(const char* Text, TMsgIcon Icon, TMsgButtons Buttons) {
  return Messages().Show(Text, std::string(), Icon, Buttons);
}

// AppDir + "TessaryDB/", keeping the spelling of a folder that exists with other letter case.
QString LocalDatabaseFolder(const QString& App) {
  const QStringList Entries = QDir(App).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& E : Entries)
    if (E.compare(QLatin1String("TessaryDB"), Qt::CaseInsensitive) == 0) return App + E + u'/';
  return App + QStringLiteral("TessaryDB/");
}

// The folder above the install folder: the part of App before its last component named
// "tessary" (ASCII case ignored), without a trailing "/"; empty when there is none. Only a
// whole component counts, so that "/home/tessary-office" higher up does not.
QString FolderAboveInstall(const QString& App) {
  const QStringList Parts = App.split(u'/');
  for (qsizetype I = Parts.size() - 1; I >= 0; --I)
    if (Parts[I].compare(QLatin1String("tessary"), Qt::CaseInsensitive) == 0)
      return Parts.mid(0, I).join(u'/');
  return {};
}

}  // namespace

TDataModule1::TDataModule1(TStartupEnvironment* Env)
    : peldan::TComponent(nullptr),
      ownEnv_(Env ? nullptr : std::make_unique<TStartupEnvironment>()),
      env_(Env ? Env : ownEnv_.get()) {
  SetName("DataModule1");
  PELDANDatabase1 = new peldan::TPELDANDatabase(this);
  PELDANDatabase1->SetName("PELDANDatabase1");
  PELDANDatabase1->SetDatabaseName("PELDANDatabase1");
  auto MakeTable = [this](std::string_view Name) {
    auto* Table = new TPELDANTable(this);
    Table->SetName(Name);
    BindTable(*Table, Name);
    return Table;
  };
  SinseiT13 = MakeTable(kSinseiT13);
  SinseiT32 = MakeTable(kSinseiT32);
  CSConM = MakeTable(kCSConM);
  CSConM->AutoCalcFields = false;
  Opcfg = MakeTable(kOpcfg);
}

TDataModule1::~TDataModule1() {
  if (DataModule1 == this) DataModule1 = nullptr;
}

// ---- the database folder

QString TDataModule1::AppDir() {
  return tessary::AppDir;
}

QString TDataModule1::DBDir() {
  return tessary::DBDir;
}

void TDataModule1::SetDatabaseFolder(const QString& Folder, bool LanClient) {
  tessary::DBDir = AddPathDelimiters(Folder, 1);
  tessary::IsLanClient = LanClient;
  PELDANDatabase1->Close();
  PELDANDatabase1->SetDirectory(tessary::DBDir.toStdString());
}

int32_t TDataModule1::MachineCode() {
  TRegistry& Reg = Registry();
  const QString Key = QString::fromUtf8(kVersionConstKey);
  if (const auto Stored = Reg.ReadInteger(Key, QStringLiteral("MachineCode"));
      Stored && *Stored > 0)
    return *Stored;
  int32_t Code = 0;
  while (Code == 0) Code = static_cast<int32_t>(env_->Random() & 0x7FFFFFFFu);
  Reg.WriteInteger(Key, QStringLiteral("MachineCode"), Code);
  return Code;
}

void TDataModule1::WriteCSKubun(bool LanClient) {
  Registry().WriteInteger(QString::fromUtf8(kVersionConstKey), QStringLiteral("CSKubun"),
                          LanClient ? 0 : 1);
}

// The program key's CONST\DBPath is the local default folder, CONST\DefaultDir the folder
// above the installation.
void TDataModule1::ResolveRegistryFolders(const QString& App) {
  TRegIniFile Program(Registry(), QString::fromStdString(RegKey));
  const QString Local = LocalDatabaseFolder(App);
  const QString OldPath = Program.ReadString(kConst, QStringLiteral("DBPath"), QString());
  const QString OldDefault = Program.ReadString(kConst, QStringLiteral("DefaultDir"), QString());
  QString Path = OldPath, Default = OldDefault;
  if (Path.startsWith(QLatin1String("//")) ||
      (!Path.isEmpty() && env_->ProbeFolder(Path, false) == TFolderReach::Network))
    Path = Local;
  if (Path.isEmpty() || !Path.contains(QLatin1String("TessaryDB/"), Qt::CaseInsensitive))
    Path = Local;
  if (Default.isEmpty()) {
    const QString Above = FolderAboveInstall(App);
    Default = Above.isEmpty() ? QString() : Above + u'/';
  }
  if (env_->ProbeFolder(App, false) != TFolderReach::Network && Path != Local) {
    Path = Local;
    Default = FolderAboveInstall(App);
  }
  if (Path != OldPath) Program.WriteString(kConst, QStringLiteral("DBPath"), Path);
  if (Default != OldDefault) Program.WriteString(kConst, QStringLiteral("DefaultDir"), Default);
}

// A folder that holds no CSConM yet has no machine rows; a folder that is not there raises.
bool TDataModule1::NoMachineTable() {
  return QFileInfo::exists(tessary::DBDir) && !HasTableFile(kCSConM, ".dat");
}

std::optional<bool> TDataModule1::OwnCSKubun() {
  if (NoMachineTable()) return std::nullopt;
  const int32_t Code = MachineCode();
  return WithOpen(*CSConM, [&]() -> std::optional<bool> {
    if (!CSConM->FindByKeyValues({TVariant(MajorVersion), TVariant(Code)})) return std::nullopt;
    return CSConM->FieldByName("CS_KUBUN")->AsBoolean();
  });
}

void TDataModule1::MarkOwnRowServer() {
  if (NoMachineTable()) return;
  const int32_t Code = MachineCode();
  WithOpen(*CSConM, [&] {
    if (!CSConM->FindByKeyValues({TVariant(MajorVersion), TVariant(Code)})) return;
    CSConM->Edit();
    CSConM->FieldByName("CS_KUBUN")->SetAsBoolean(false);
    CSConM->Post();
  });
}

bool TDataModule1::WaitForSetupLock(const QString& ComputerName) {
  const QString File = tessary::DBDir + kDBCreateFile;
  auto Holder = [&] {
    return TIniFile(File).ReadString(kConst, QStringLiteral("DBCreate"), QString());
  };
  QString Name = Holder();
  // This machine's own lock is left from a set-up that did not finish.
  if (!Name.isEmpty() && Name == ComputerName) {
    QFile::remove(File);
    Name.clear();
  }
  for (int Waits = 0; !Name.isEmpty();) {
    env_->Sleep(kLockPollMs);
    Name = Holder();
    if (!Name.isEmpty() && ++Waits > kLockPolls) {
      Show(kSetupLockMessage, TMsgIcon::Warning, TMsgButtons::Ok);
      return false;
    }
  }
  return true;
}

bool TDataModule1::DataModuleCreate(peldan::TComponent* /*Sender*/) {
  const QString App = InstallFolder();
  QDir().mkpath(App);
  tessary::AppDir = App;
  ResolveRegistryFolders(App);
  PELDANDatabase1->Close();

  TIniFile Paths(App + QStringLiteral("DBPath.ini"));
  const QString PathsSection = QStringLiteral("PELDAN"),
                PathsKey = QStringLiteral("PELDANDatabase1");
  QString Folder = Paths.ReadString(PathsSection, PathsKey, QString());
  const bool Explicit = !Folder.isEmpty();
  if (!Explicit) {
    if (!App.contains(QLatin1String("/KORV"), Qt::CaseInsensitive)) {
      Show(kNotInKorvMessage, TMsgIcon::Error, TMsgButtons::Ok);
      return false;
    }
    Folder = LocalDatabaseFolder(App);
  }
  bool Lan = false;
  SetDatabaseFolder(Folder, Lan);

  switch (env_->ProbeFolder(tessary::DBDir, Explicit)) {
    case TFolderReach::Network:
      Lan = true;
      break;
    case TFolderReach::Unreachable:
      if (Show(kDriveMessage, TMsgIcon::Error, TMsgButtons::YesCancel) != TMsgResult::Yes)
        return false;
      // This start runs on the local folder; DBPath.ini keeps the explicit one.
      SetDatabaseFolder(LocalDatabaseFolder(App), false);
      break;
    case TFolderReach::Local:
      break;
  }

  // A machine registered as the folder's server keeps that role on a network folder.
  if (Lan) {
    const std::optional<bool> Kubun = OwnCSKubun();
    if (Kubun && !*Kubun) Lan = false;
  }
  WriteCSKubun(Lan);
  if (Lan) {
    bool ServerFound = false;
    for (const TCSConMRow& Row : RowsOfVersion(MajorVersion)) ServerFound |= !Row.CS_KUBUN;
    if (!ServerFound) {
      if (Show(kServerNotFoundQuestion, TMsgIcon::Information, TMsgButtons::YesNo) !=
          TMsgResult::No)
        return false;
      Lan = false;
      MarkOwnRowServer();
      WriteCSKubun(false);
    }
  }
  tessary::IsLanClient = Lan;

  if (!Lan && !QFileInfo::exists(tessary::DBDir)) QDir().mkpath(tessary::DBDir);
  // Said once, naming the folder, before any table work could fail on it; an explicit folder
  // may be given up for the local one.
  if (const QString Why = UnwritableReason(tessary::DBDir); !Why.isEmpty()) {
    Messages().Show(QString::fromUtf8(kUnwritableFolderMessage)
                        .arg(QDir::toNativeSeparators(tessary::DBDir), Why)
                        .toStdString(),
                    std::string(), TMsgIcon::Error, TMsgButtons::Ok);
    // OK drops the registered folder: Enter must not.
    if (Explicit && Messages().Ask(kLocalFolderQuestion, std::string(), TMsgIcon::Information,
                                   TMsgQuestion{TMsgButtons::OkCancel, TMsgResult::Cancel, {}}) ==
                        TMsgResult::Ok)
      QFile::remove(App + QStringLiteral("DBPath.ini"));
    return false;
  }

  const QString Computer = env_->ComputerName();
  if (!WaitForSetupLock(Computer)) return false;
  if (Lan) return true;

  const QString LockFile = tessary::DBDir + kDBCreateFile;
  {
    QSaveFile Lock(LockFile);
    QString Name = Computer;
    Name.replace(u'\r', u' ').replace(u'\n', u' ');
    if (Lock.open(QIODevice::WriteOnly))
      Lock.write(QStringLiteral("[CONST]\nDBCreate=%1\n").arg(Name).toUtf8());
    Lock.commit();
  }
  tableDamage_ = nullptr;
  try {
    CreateTables(*this);
  } catch (const peldan::EPELDANEngineError& E) {
    // The rest is set up; the main window's handler mends the table before the list is shown.
    if (!IsTableDamage(E.ErrorCode, E.ErrorTable)) throw;
    tableDamage_ = std::current_exception();
  }
  if (!Explicit && Paths.ReadString(PathsSection, PathsKey, QString()).isEmpty())
    Paths.WriteString(PathsSection, PathsKey, tessary::DBDir);
  QFile::remove(LockFile);
  return true;
}

// ---- Opcfg

std::optional<TOpcfgSettings> TDataModule1::FirstSettingsRow() {
  return WithOpen(*Opcfg, [&]() -> std::optional<TOpcfgSettings> {
    Opcfg->First();
    if (Opcfg->IsEmpty()) return std::nullopt;
    TOpcfgSettings Row;
    Row.HENSAIHOUHOU_TAB = Opcfg->FieldByName("HENSAIHOUHOU_TAB")->AsInteger();
    Row.PROXY_ADDRESS = QString::fromStdString(Opcfg->FieldByName("PROXY_ADDRESS")->AsString());
    Row.PROXY_PORT = static_cast<int16_t>(Opcfg->FieldByName("PROXY_PORT")->AsInteger());
    return Row;
  });
}

void TDataModule1::PostSettingsRow(const TOpcfgSettings& Row) {
  WithOpen(*Opcfg, [&] {
    Opcfg->First();
    Opcfg->Edit();  // on an empty table this appends the row
    Opcfg->FieldByName("HENSAIHOUHOU_TAB")->SetAsInteger(Row.HENSAIHOUHOU_TAB);
    Opcfg->FieldByName("PROXY_ADDRESS")->SetAsString(Row.PROXY_ADDRESS.toStdString());
    Opcfg->FieldByName("PROXY_PORT")->SetAsInteger(Row.PROXY_PORT);
    Opcfg->Post();
  });
}

// ---- CSConM

std::vector<TCSConMRow> TDataModule1::RowsOfVersion(int32_t Ver) {
  if (NoMachineTable()) return {};
  return WithOpen(*CSConM, [&] {
    std::vector<TCSConMRow> Rows;
    CSConM->SetKeyRange({TVariant(Ver)}, {TVariant(Ver)});
    for (CSConM->First(); !CSConM->Eof(); CSConM->Next()) {
      TCSConMRow Row;
      Row.VER = CSConM->FieldByName("VER")->AsInteger();
      Row.CODE = CSConM->FieldByName("CODE")->AsInteger();
      Row.PCNAME = QString::fromStdString(CSConM->FieldByName("PCNAME")->AsString());
      Row.CS_KUBUN = CSConM->FieldByName("CS_KUBUN")->AsBoolean();
      Row.VERSION = QString::fromStdString(CSConM->FieldByName("VERSION")->AsString());
      Rows.push_back(Row);
    }
    CSConM->ClearKeyRange();
    return Rows;
  });
}

}  // namespace tessary
