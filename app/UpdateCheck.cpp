/*
 * Asks an update service for the latest version and keeps the answer in the registry. StartIfDue
 * checks the conditions, builds the request and starts a client, whose callbacks lead to
 * ReplyReceived or SocketFailed. A valid reply stores the version and, with code 31, the next
 * check day; a failed check moves that day forward through PostponeCheck. Days are integer
 * serials, so they can be compared and added directly.
 */
#include "app/UpdateCheck.h"

#include <QDate>
#include <QRegularExpression>
#include <cerrno>

#include "app/DataModule.h"
#include "app/TessaryG.h"
#include "engine/support/CodePage.h"
#include "platform/settings/Registry.h"
#include "workbench/Utilities.h"
#include "workbench/core/MessageService.h"
#include "workbench/core/Utilities.h"

namespace tessary {
namespace {

// After a failed check the next one waits this many days.
constexpr int32_t RetryDays = 10;
// The furthest next check a reply may set.
constexpr int32_t MaxNextDays = 366;

// The ten days are fixed text here and must change together with RetryDays.
const QString FirewallText = QStringLiteral(
    "ファイアウォールにより更新確認（ポート2510）の接続が拒否されました。\r\n"
    "次回の確認は10日後に行います。");

QString ConstKey(const QString& Key) {
  return Key + QStringLiteral("\\CONST");
}

}  // namespace

TUpdateIdentity ProgramUpdateIdentity() {
  // The machine code is 0 while no data module exists.
  return {MajorVersion, ProgramVersionText(), GetPCName(),
          DataModule1 ? DataModule1->MachineCode() : 0};
}

QByteArray UpdateRequest(const TUpdateIdentity& Identity) {
  const QString Text = QStringLiteral("3#01#TESSARY#02#") + QString::number(Identity.MajorVersion) +
                       QStringLiteral("#03#") + Identity.FileVersion + QStringLiteral("#04#") +
                       Identity.ComputerName + QStringLiteral("#05#") +
                       QString::number(Identity.MachineCode);
  return QByteArray::fromStdString(peldan::Utf8ToCp932(Text.toStdString()));
}

std::optional<TUpdateReply> ParseUpdateReply(const QString& Reply, int32_t Today) {
  static const QRegularExpression Shape(
      QStringLiteral(
          "\\A(\\d{1,4})#11#(\\d{1,5}\\.\\d{1,5}\\.\\d{1,5}\\.\\d{1,5})(?:#12#(.*))?\\z"),
      QRegularExpression::DotMatchesEverythingOption);
  const QRegularExpressionMatch M = Shape.match(Reply.trimmed());
  if (!M.hasMatch()) return std::nullopt;
  TUpdateReply R;
  R.Code = M.captured(1).toInt();
  R.Version = M.captured(2);
  if (R.Code == 30) return R;
  if (R.Code != 31) return std::nullopt;
  const std::string Day = M.captured(3).trimmed().toStdString();
  TDate Date = 0;
  if (ParseYyyymmdd(Day, Date) != 0) return std::nullopt;
  const auto Serial = int32_t(Date);
  // With Today 45000 the days 45000 to 45366 pass, so a reply can neither set a past day nor put
  // checks off for longer.
  if (Serial < Today || Serial > Today + MaxNextDays) return std::nullopt;
  R.NextDay = Serial;
  return R;
}

TUpdateChecker::TUpdateChecker(TRegistry& Registry, QString RegKey, TUpdateIdentity Identity)
    : Today([] { return int32_t(QDate(1899, 12, 30).daysTo(QDate::currentDate())); }),
      registry_(Registry),
      regKey_(std::move(RegKey)),
      identity_(std::move(Identity)) {}

TUpdateChecker::~TUpdateChecker() {
  // The worker may be waiting for a hand-over to this object: it ends before we do.
  UpdateClient.reset();
}

bool TUpdateChecker::StartIfDue(bool IsLanClient, const QString& UpdateKanri,
                                int32_t UpKakuninDay) {
  // The stored day itself is still too early: with 45000 the first check can run on 45001.
  if (IsLanClient || UpdateKanri != QStringLiteral("NO") || Today() <= UpKakuninDay) return false;
  // Without a configured service there is nothing to ask (development runs, tests, new machines).
  const QString Key = ConstKey(QLatin1String(VersionKey));
  const QString Host = registry_.ReadString(Key, QStringLiteral("UpdateHost")).value_or(QString());
  if (Host.trimmed().isEmpty()) return false;
  const int32_t Port =
      registry_.ReadInteger(Key, QStringLiteral("UpdatePort")).value_or(DefaultUpdatePort);

  const QByteArray Request = UpdateRequest(identity_);
  // identity_ stays the same, so a second call in this run stops here, even when the first check
  // failed.
  if (Request == LastUpdateRequest) return false;
  LastUpdateRequest = Request;
  UpdateClient = std::make_unique<TBlockingClient>(Host.trimmed(), Port, Request, Timings);
  // Both callbacks are set before Start, because the worker may have a result as soon as it runs.
  UpdateClient->OnReply = [this](TBlockingClient& C) { ReplyReceived(C); };
  UpdateClient->OnSocketError = [this](TBlockingClient& C, int Error) { SocketFailed(C, Error); };
  UpdateClient->Start();
  return true;
}

void TUpdateChecker::ReplyReceived(const TBlockingClient& Client) {
  const std::optional<TUpdateReply> Reply =
      Client.ReplyTooLong ? std::nullopt : ParseUpdateReply(Client.Reply, Today());
  // An overlong or unreadable reply writes no version. Code 30 writes the version but leaves the
  // stored day alone.
  if (!Reply) {
    PostponeCheck();
    return;
  }
  registry_.WriteString(ConstKey(QLatin1String(VersionKey)), QStringLiteral("Version"),
                        Reply->Version);
  if (Reply->Code == 31)
    registry_.WriteInteger(ConstKey(regKey_), QStringLiteral("UP_KAKUNIN_DAY"), Reply->NextDay);
}

void TUpdateChecker::SocketFailed(const TBlockingClient& Client, int Error) {
  // UpdateRequest's text begins with 3; another request causes neither a warning nor a delay.
  if (!Client.Request.startsWith('3')) return;
  // Refused by permission: a local firewall blocks the port.
  if (Error == EACCES || Error == EPERM)
    Messages().Show(FirewallText.toStdString(), std::string(), TMsgIcon::Warning, TMsgButtons::Ok);
  PostponeCheck();
}

void TUpdateChecker::PostponeCheck() {
  // Counts from today, not from the old stored day: 45000 gives 45010.
  registry_.WriteInteger(ConstKey(regKey_), QStringLiteral("UP_KAKUNIN_DAY"), Today() + RetryDays);
}

}  // namespace tessary
