#pragma once
// The data module: the database component and the four application tables on the session
// "Default", the start-up set-up that finds the database folder and the machine's LAN role and
// creates or upgrades the tables under the set-up lock, and the data module's faces for the
// settings dialogs.
#include <QString>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/DataModuleServices.h"
#include "app/StartupEnvironment.h"
#include "engine/components/Component.h"

namespace peldan {
class TPELDANDatabase;
class TPELDANTable;
}  // namespace peldan

namespace tessary {

class TRegistry;

// The messages of the set-up.
inline constexpr const char* kNotInKorvMessage =
    "プログラムが【korv】フォルダ内にないため処理できません。";
inline constexpr const char* kDriveMessage =
    "プログラムが【データベースフォルダ】がある「ドライブ」を確認できないため処理できません。\r\n"
    "\r\n《はい》　ローカルのドライブを利用してプログラムを強制的に実行します。\r\n"
    "  起動後、[データベースフォルダの指定]で【データベースフォルダ】の再接続を行って下さい。\r\n"
    "\r\n《キャンセル》　プログラムを終了します。\r\n"
    "　サーバー機が起動しているか、共有フォルダにアクセスできる状態か、確認して下さい。";
inline constexpr const char* kServerNotFoundQuestion =
    "同一バージョンのサーバー機が見つかりません。\r\n"
    "サーバー機のテサリーを先にバージョンアップしてから、このパソコンで起動して下さい。\r\n"
    "\r\n【はい】でプログラムは終了します。（推奨）\r\n"
    "\r\n【いいえ】このパソコンにサーバー機能を付与します。"
    "ネットワークドライブにデータベースを移動している場合はこちらを選択して下さい。";
inline constexpr const char* kSetupLockMessage =
    "他のパソコンがドラヴォのデータベース環境設定構築を実行中です。\r\n"
    "しばらくしてからプログラムの再起動を行って下さい。\r\n\r\n"
    "他のパソコンが起動していない場合には、\r\n"
    "ドラヴォ共有フォルダ内の【DBCreate.ini】を削除して下さい。";

// A database folder the tables cannot be written in: "%1" the folder, "%2" the reason.
inline constexpr const char* kUnwritableFolderMessage =
    "【データベースフォルダ】に書き込めないため処理できません。\r\n%1\r\n（%2）";
inline constexpr const char* kLocalFolderQuestion =
    "データベースフォルダを【このコンピュータ】に変更しますか？";

// The key of the running version and the LAN role, and of the machine code.
inline constexpr const char* kVersionConstKey = "Software\\korv\\TessaryVer\\CONST";

class TDataModule1 : public peldan::TComponent,
                     public IOpcfgTable,
                     public ICSConMTable,
                     public IDatabaseFolderRole {
 public:
  // Needs the component layer (InitComponentLayer). Env is not owned; null takes the real one.
  explicit TDataModule1(TStartupEnvironment* Env = nullptr);
  ~TDataModule1() override;
  std::string_view ClassName() const override { return "TDataModule1"; }

  // Owned by the module; all on the session "Default" and the database "PELDANDatabase1".
  peldan::TPELDANDatabase* PELDANDatabase1;
  peldan::TPELDANTable* SinseiT13;
  peldan::TPELDANTable* SinseiT32;
  peldan::TPELDANTable* CSConM;
  peldan::TPELDANTable* Opcfg;

  // Resolves AppDir, DBDir and IsLanClient and, for a machine that is not a LAN client, sets up
  // the tables under the set-up lock. False when the program must end (its message was shown);
  // engine errors pass through, except a damaged application table's, which the set-up steps
  // over and keeps for TakeTableDamage.
  bool DataModuleCreate(peldan::TComponent* Sender);
  // The error of a damaged table that the last set-up met, for the exception handler to mend
  // once it is there; null when none. Taking it clears it.
  std::exception_ptr TakeTableDamage() { return std::exchange(tableDamage_, nullptr); }

  TStartupEnvironment& Environment() { return *env_; }
  TRegistry& Registry() { return env_->Registry(); }
  // This installation's number in CSConM: made once, then read from the version key.
  int32_t MachineCode();

  // ---- Opcfg: the shared settings row
  std::optional<TOpcfgSettings> FirstSettingsRow() override;
  void PostSettingsRow(const TOpcfgSettings& Row) override;
  // ---- CSConM
  std::vector<TCSConMRow> RowsOfVersion(int32_t Ver) override;
  // ---- the database folder
  QString AppDir() override;
  QString DBDir() override;
  // Points PELDANDatabase1 at the folder (closing what is open on the old one).
  void SetDatabaseFolder(const QString& DBDir, bool IsLanClient) override;

 private:
  void ResolveRegistryFolders(const QString& AppDir);
  // CS_KUBUN of this machine's row of the major version; none without a row.
  std::optional<bool> OwnCSKubun();
  void MarkOwnRowServer();
  bool NoMachineTable();
  void WriteCSKubun(bool LanClient);
  // Waits while another machine's name stands in DBCreate.ini; false after the lock message.
  bool WaitForSetupLock(const QString& ComputerName);

  std::unique_ptr<TStartupEnvironment> ownEnv_;
  TStartupEnvironment* env_;
  std::exception_ptr tableDamage_;
};

// Creates the missing tables, upgrades or completes the case table, checks each table against
// its definition and reconciles the shared settings row with this machine's registry. A table
// found damaged is stepped over and the rest set up; its error is raised at the end. Engine
// errors pass through.
void CreateTables(TDataModule1& Module);

}  // namespace tessary
