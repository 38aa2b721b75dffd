/*
 * Turns an escaped exception into a message box and, where needed, an action behind
 * IExceptionActions. AppExceptionHandler rethrows the pointer to learn the type; engine errors go
 * on to EngineError, most others to OtherError, which judges them by their text. Damage codes lead
 * to DamagedTable, which repairs the table and falls back on SalvageOrSetAside when the repair
 * fails. InstallAppExceptionHandler connects a handler to the exception sink and keeps only its
 * pointer, so the handler must outlive its installation.
 */
#include "app/AppExceptionHandler.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include "engine/components/Abort.h"
#include "engine/storage/EngineErrors.h"
#include "workbench/core/ExceptionSink.h"
#include "workbench/core/MessageService.h"

namespace tessary {
namespace {

// Has no line break of its own: the three texts it is appended to end with one.
const QString SupportContact =
    QStringLiteral("メニュー「ヘルプ」の「KORV へのメール」からご連絡下さい。");

const QString NoFolderText = QStringLiteral(
    "【データベースフォルダ】のファイルまたはディレクトリが存在しません。\r\n"
    "インストール後にフォルダを変更した場合に発生します。\r\n"
    "その場合は元に戻すか、再インストールをしないと問題は解決しません。\r\n\r\n"
    "ＬＡＮで利用されている場合は、サーバーとの間で通信できない場合に発生します。\r\n"
    "サーバーは起動しているか、ＬＡＮケーブルは抜けていないか確認をして下さい。");

const QString AccessDeniedText = QStringLiteral(
    "【データベースフォルダ】へのアクセスが拒否されました。\r\n"
    "フォルダのアクセス権が適切でない場合に発生します。\r\n"
    "その場合は、アクセス権を適切なものにしないと問題は解決しません。\r\n\r\n"
    "ＬＡＮで利用されている場合は、サーバーとの間で通信できない場合に発生します。\r\n"
    "サーバーは起動しているか、ＬＡＮケーブルは抜けていないか、アクセス権の設定は適切か確認を"
    "して下さい。");

const QString OsErrorText = QStringLiteral(
    "認識できないオペレーティングシステム内部エラーです。\r\n"
    "再起動をして下さい。\r\n"
    "ＬＡＮで利用されている場合は、サーバーとの間で通信できない場合に発生します。\r\n"
    "サーバーは起動しているか、ＬＡＮケーブルは抜けていないか確認をして下さい。");

const QString SqlParseText = QStringLiteral(
    "【SQL構文解析エラーです】\r\n"
    "《ＬＡＮで利用されている場合》は、サーバーとの間でデータベースのバージョンが不一致の場合に"
    "発生します。\r\n"
    "サーバーとクライアントのプログラムバージョンが一致しているか、確認をして下さい。\r\n\r\n"
    "《単独で利用されている場合》は或いは《ＬＡＮで利用されている場合でサーバーとクライアント\r\n"
    "のデータベースのバージョンが一致している場合は、データ構造が破損している可能性があります。\r\n"
    "Windowsの種類、ソフトのバージョン及び\r\n"
    "エラーの内容をメモして当社にメール又はＦＡＸで連絡して下さい。\r\n");

const QString UnexpectedText = QStringLiteral(
    "予期しないエラーが発生しました。\r\n"
    "再起動後、エラーが再現する場合には、\r\n"
    "Windowsの種類、ソフトのバージョン及び\r\n"
    "下記コードをメモして当社にメール又はFAXで連絡して下さい。\r\n");

const QString FatalText = QStringLiteral(
    "処理の継続が不可能なエラーが発生しました。\r\n"
    "Windowsの種類、ソフトのバージョン及びエラーの内容をメモして当社にメール又はＦＡＸで連絡"
    "して下さい。\r\n");

const QString ErrorCodeLine = QStringLiteral("エラーコード＝　");
const QString LocalFolderQuestion =
    QStringLiteral("データベースフォルダを【このコンピュータ】に変更しますか？");
const QString RecreateText = QStringLiteral("該当ファイルを再作成します。");
const QString ReindexText = QStringLiteral("該当ファイルのインデックスを再構築します。");
const QString RestartText = QStringLiteral("再起動して下さい。");
const QString ServerMachineText = QStringLiteral("サーバー機でテサリーを起動して下さい。");
const QString CutText = QStringLiteral(
    "前回の異常終了でﾃｰﾌﾞﾙ【%1】のデータファイルの末尾が失われたため、使用できません。");
const QString RepairCutText = QStringLiteral("該当ファイルを修復します。");
const QString InUseText = QStringLiteral(
    "他のパソコンがデータベースを使用中のため修復できません。\r\n"
    "全てのパソコンでテサリーを終了してから、再度起動して下さい。");
// Ends with a line break because the folder path is appended directly; KeptText does the same.
const QString SetAsideText =
    QStringLiteral("修復できなかったファイルを次のフォルダに保存しました。\r\n");
const QString RepairedText =
    QStringLiteral("次の事案のデータが破損していたため修復しました。内容を確認して下さい。");
const QString LostText = QStringLiteral("次の事案のデータは破損していたため復元できませんでした。");
const QString UnknownLostText =
    QStringLiteral("どの事案のものか分からないレコード%1件は復元できませんでした。");
const QString KeptText = QStringLiteral("修復前のファイルは次のフォルダに保存しました。\r\n");
const QString CarriedText = QStringLiteral(
    "読み取れたレコード%1件を新しいファイルに移しました。移せなかったレコードは%2件です。");
const QString PrintHintText =
    QStringLiteral("テサリーを再起動後【印刷プレビュー】をしないで【印刷】して下さい。");

// AppTableOfError returns these spellings, whatever case the engine used. A table not listed here
// gets its message shown but no repair, since DamagedTable stops at an empty name.
const char* const AppTables[] = {"SinseiT13", "SinseiT32", "CSConM", "Opcfg"};

TMsgResult Show(const QString& Text, TMsgIcon Icon, TMsgButtons Buttons = TMsgButtons::Ok) {
  return Messages().Show(Text.toStdString(), std::string(), Icon, Buttons);
}

// One line a case: its number and debtor, each as far as it could be read.
QString CaseLines(const QString& Heading, const std::vector<TDamagedCase>& Cases) {
  QString Text = Heading;
  // Both values go in through one arg call, so a debtor's name that contains "%1" is not taken for
  // a placeholder. A case with neither value readable still gets its line.
  for (const TDamagedCase& C : Cases)
    Text += QStringLiteral("\r\n事案番号：%1　債務者：%2")
                .arg(C.Seq < 0 ? QStringLiteral("不明") : QString::number(C.Seq),
                     C.Name.isEmpty() ? QStringLiteral("（読み取れません）") : C.Name);
  return Text;
}

// The changed and the lost cases, each list under its heading, then Tail.
QString CaseReport(const TDamageReport& Report, QString Tail) {
  // Empty lists add no heading, and join puts blank lines between parts only: with just
  // UnknownLost = 3 and no Tail the result is a single sentence.
  QStringList Parts;
  if (!Report.Changed.empty()) Parts << CaseLines(RepairedText, Report.Changed);
  if (!Report.Lost.empty()) Parts << CaseLines(LostText, Report.Lost);
  if (Report.UnknownLost > 0) Parts << UnknownLostText.arg(Report.UnknownLost);
  if (!Tail.isEmpty()) Parts << Tail;
  return Parts.join(QStringLiteral("\r\n\r\n"));
}

}  // namespace

QString EngineErrorText(const std::exception& Error) {
  QString Text = QString::fromUtf8(Error.what());
  const auto* Engine = dynamic_cast<const peldan::EPELDANEngineError*>(&Error);
  // An error of another type, or one without advice, keeps its whole text. With advice "Y", a text
  // "X - Y" becomes "X"; a text that does not end that way stays as it is.
  if (!Engine || Engine->ErrorMessage.empty()) return Text;
  // The engine's advice after its message speaks to those who run its tools, not to the user.
  const QString Advice = QStringLiteral(" - ") + QString::fromStdString(Engine->ErrorMessage);
  if (Text.endsWith(Advice)) Text.chop(Advice.size());
  return Text;
}

// Depends on the engine's wording: without "REPAIR TABLE" in the advice, a header error is handled
// as ordinary damage and announced with RecreateText instead of RepairCutText.
bool IsCutRefusal(const std::exception& Error) {
  const auto* Engine = dynamic_cast<const peldan::EPELDANEngineError*>(&Error);
  // The engine marks this refusal by its advice alone: the table is to be repaired though no
  // byte of its files is damaged.
  return Engine && Engine->ErrorCode == peldan::PELDAN_HEADERCORRUPT &&
         Engine->ErrorMessage.find("REPAIR TABLE") != std::string::npos;
}

QString AppTableOfError(const std::string& ErrorTable) {
  QString Name = QString::fromStdString(ErrorTable);
  // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name. "C:\db\sinseit13.DAT"
  // loses its folder in the next step, then its extension, and is returned as "SinseiT13".
  Name = Name.mid(Name.lastIndexOf(QLatin1Char('/')) + 1);
  Name = Name.mid(Name.lastIndexOf(QLatin1Char('\\')) + 1);
  if (Name.endsWith(QLatin1String(".dat"), Qt::CaseInsensitive)) Name.chop(4);
  for (const char* Table : AppTables) {
    const QString Known = QLatin1String(Table);
    // ASCII names only: Qt's case folding of these letters is ASCII's.
    if (Name.compare(Known, Qt::CaseInsensitive) == 0) return Known;
  }
  return QString();
}

// These are the five codes EngineError sends to DamagedTable; the two lists must be changed
// together.
bool IsTableDamage(uint16_t Code, const std::string& ErrorTable) {
  switch (Code) {
    case peldan::PELDAN_HEADERCORRUPT:
    case peldan::PELDAN_FILECORRUPT:
    case peldan::PELDAN_INDEXCORRUPT:
    case peldan::PELDAN_OLDVERSION:
    case peldan::PELDAN_BADSIGNATURE:
      return !AppTableOfError(ErrorTable).isEmpty();
    default:
      return false;
  }
}

void TAppExceptionHandler::AppExceptionHandler(QObject*, std::exception_ptr Error) {
  // Rethrowing a null pointer is undefined behaviour.
  if (!Error) return;
  try {
    // The catch clauses are tried from the top, so the engine's error type must stand before
    // std::exception, its base, or the code and table name would be lost. An EAbort ends here
    // without a box.
    std::rethrow_exception(Error);
  } catch (const peldan::EAbort&) {
  } catch (const peldan::EPELDANEngineError& E) {
    EngineError(E, E.ErrorCode, E.ErrorTable);
  } catch (const peldan::EDatabaseError& E) {
    Show(QString::fromUtf8(E.what()), TMsgIcon::None);
  } catch (const std::exception& E) {
    OtherError(&E, QString::fromUtf8(E.what()));
  } catch (...) {
    // The null is allowed: OtherError uses the pointer only in a dynamic_cast, which gives null
    // for null, and judges the rest by the text.
    OtherError(nullptr, QStringLiteral("Unknown exception"));
  }
}

// Chooses the reaction by code. Damage is mended and a key violation only reported, both with the
// program going on; folder, system and SQL parse errors and an already existing table end it. A
// code not listed shows its number, not the engine's message, and the program goes on.
void TAppExceptionHandler::EngineError(const std::exception& Error, uint16_t Code,
                                       const std::string& ErrorTable) {
  const QString Message = EngineErrorText(Error);
  switch (Code) {
    case peldan::PELDAN_HEADERCORRUPT:
    case peldan::PELDAN_FILECORRUPT:
    // Damaged first bytes of a file read as a foreign or old file: mended like a bad header.
    case peldan::PELDAN_OLDVERSION:
    case peldan::PELDAN_BADSIGNATURE:
      // The cut has to be recognised from Error, because Message has already lost the advice that
      // marks it.
      DamagedTable(Message, ErrorTable, false, IsCutRefusal(Error));
      return;
    case peldan::PELDAN_INDEXCORRUPT:
      // Never a cut, since IsCutRefusal requires PELDAN_HEADERCORRUPT.
      DamagedTable(Message, ErrorTable, true, false);
      return;
    case peldan::PELDAN_KEYVIOL:
      Show(Message, TMsgIcon::Information);
      return;
    case peldan::PELDAN_OSENOENT:
      Show(NoFolderText, TMsgIcon::None);
      AskLocalFolder();
      actions_.Terminate();
      return;
    case peldan::PELDAN_OSEACCES:
      Show(AccessDeniedText, TMsgIcon::None);
      // OK to the question does nothing but remove DBPath.ini, so it is not asked when that file
      // is absent. The program ends in either case.
      if (QFile::exists(actions_.AppDir() + QStringLiteral("DBPath.ini"))) AskLocalFolder();
      actions_.Terminate();
      return;
    case peldan::PELDAN_OSUNKNOWN:
      Show(OsErrorText, TMsgIcon::None);
      actions_.Terminate();
      return;
    case peldan::PELDAN_SQLPARSE:
      Show(SqlParseText + SupportContact + QStringLiteral("\r\n\r\n") + ErrorCodeLine +
               QString::number(Code),
           TMsgIcon::None);
      actions_.Terminate();
      return;
    case peldan::PELDAN_TABLEEXISTS:
      // The existing table may hold every case: a restart opens it instead of creating it.
      Show(Message + QStringLiteral("\r\n") + RestartText, TMsgIcon::Information);
      actions_.Terminate();
      return;
    default:
      Show(UnexpectedText + SupportContact + QStringLiteral("\r\n\r\n") + ErrorCodeLine +
               QString::number(Code),
           TMsgIcon::None);
  }
}

// Tells the user first, then repairs. Result is overwritten by the salvage's outcome, so a table
// in use reaches the same box at the end, whichever step found it so.
void TAppExceptionHandler::DamagedTable(const QString& Message, const std::string& ErrorTable,
                                        bool IndexOnly, bool Cut) {
  const QString Table = AppTableOfError(ErrorTable);
  // A cut is told as what it is: the engine's code for it speaks of a damaged header.
  const QString Told =
      Cut && !Table.isEmpty() ? Message + QStringLiteral("\r\n") + CutText.arg(Table) : Message;
  // The table files belong to the machine that holds the database folder.
  if (actions_.IsLanClient()) {
    // Tested before the table name, so a client gets this advice for a foreign table too, and no
    // repair is started from it.
    Show(Told + QStringLiteral("\r\n") + ServerMachineText, TMsgIcon::Information);
    return;
  }
  // The repair knows only the program's own tables; for another one the message is all, and the
  // program goes on.
  if (Table.isEmpty()) {
    Show(Message, TMsgIcon::Information);
    return;
  }
  Show(Told + QStringLiteral("\r\n") +
           (Cut         ? RepairCutText
            : IndexOnly ? ReindexText
                        : RecreateText),
       TMsgIcon::Information);
  TDamageReport Report;
  TTableRepair Result = actions_.RepairTable(Table, IndexOnly, Report);
  if (Result == TTableRepair::Done) {
    // Nothing a repair changes goes unsaid.
    if (!Report.Changed.empty() || !Report.Lost.empty() || Report.UnknownLost > 0)
      Show(CaseReport(Report, Report.Folder.isEmpty() ? QString() : KeptText + Report.Folder),
           TMsgIcon::Warning);
    // Also done when the report was empty and no box was shown, as after a plain index rebuild.
    actions_.RefreshCaseList();
    return;
  }
  // Only a failed repair goes on to the salvage. InUse skips it, because the salvage has to delete
  // files that another process holds.
  if (Result == TTableRepair::Failed) Result = SalvageOrSetAside(Table);
  if (Result == TTableRepair::InUse) Show(InUseText, TMsgIcon::Warning);
}

TTableRepair TAppExceptionHandler::SalvageOrSetAside(const QString& Table) {
  TDamageReport Report;
  // Done ends the search, Failed leads to setting the table aside, and InUse from either step is
  // returned for DamagedTable to report.
  TTableRepair Result = actions_.SalvageTable(Table, Report);
  if (Result == TTableRepair::Done) {
    // Each arg call fills the lowest placeholder left, so the order of the two counts matters:
    // Carried 40 and NotCarried 2 read as 40 records moved and 2 not.
    Show(CaseReport(Report, SetAsideText + Report.Folder + QStringLiteral("\r\n") +
                                CarriedText.arg(Report.Carried).arg(Report.NotCarried)),
         TMsgIcon::Warning);
  } else if (Result == TTableRepair::Failed) {
    // What cannot be read at all is kept aside, never simply deleted, and the table starts
    // again empty.
    QString Folder;
    // A failed copy raises out of this method, so the steps below are skipped; the installed sink
    // then posts that error to the event loop.
    Result = actions_.SetAsideTable(Table, Folder);
    if (Result == TTableRepair::Done) Show(SetAsideText + Folder, TMsgIcon::Information);
  }
  if (Result == TTableRepair::Done) {
    // Must come before the refresh: after a set-aside the table does not exist until the set-up
    // has created it again.
    actions_.RecreateTables();
    actions_.RefreshCaseList();
  }
  return Result;
}

// Both callers ask the program to end right after this, whatever the answer.
void TAppExceptionHandler::AskLocalFolder() {
  // OK drops the registered folder: Enter must not.
  if (Messages().Ask(LocalFolderQuestion.toStdString(), std::string(), TMsgIcon::Information,
                     TMsgQuestion{TMsgButtons::OkCancel, TMsgResult::Cancel, {}}) == TMsgResult::Ok)
    QFile::remove(actions_.AppDir() + QStringLiteral("DBPath.ini"));
}

void TAppExceptionHandler::OtherError(const std::exception* Error, const QString& Text) {
  // These two errors are dropped without a box. The match is on part of the text, so words around
  // the phrase do not matter, but a changed phrase would make the error visible.
  if (Text.contains(QStringLiteral("起動されたオブジェクトは")) ||
      Text.contains(QStringLiteral("入力値が不正です")))
    return;
  Show(Text, TMsgIcon::Error);
  // A missing archiver library says all there is to say; the program goes on.
  if (Text.contains(QStringLiteral("形式書庫"))) return;
  // Both conditions are needed: a lack of resources outside printing goes on to the question
  // below.
  if (dynamic_cast<const EOutOfResources*>(Error) && Text.contains(QStringLiteral("現在印刷中"))) {
    Show(PrintHintText, TMsgIcon::Error);
    return;
  }
  // The error's own text was already shown above, so this second box only adds the advice and the
  // question. With No the program goes on.
  if (Show(FatalText + SupportContact + QStringLiteral("\r\n\r\n") +
               QStringLiteral("プログラムを終了しますか？"),
           TMsgIcon::Error, TMsgButtons::YesNo) == TMsgResult::Yes)
    actions_.Terminate();
}

TExceptionSink InstallAppExceptionHandler(TAppExceptionHandler* Handler) {
  if (!Handler) return SetExceptionSink({});
  // Captures the bare pointer: before the handler is destroyed another sink, or null, has to be
  // installed.
  return SetExceptionSink([Handler](std::exception_ptr Error) {
    try {
      Handler->AppExceptionHandler(nullptr, Error);
    } catch (...) {
      // Back to the event loop, as a new error once the current one is done with.
      std::exception_ptr Next = std::current_exception();
      // The captured exception_ptr keeps the error alive after this catch block ends. Posting it,
      // instead of calling HandleException here, avoids nesting one error's handling inside
      // another's.
      QTimer::singleShot(0, QCoreApplication::instance(), [Next] { HandleException(Next); });
    }
  });
}

}  // namespace tessary
