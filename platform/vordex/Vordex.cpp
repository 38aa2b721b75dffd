/*
 * Exports C functions that each run one modal dialog and hand the outcome back as plain text. An
 * exported call turns its C text into a QString, makes sure an application object exists, runs the
 * dialog and copies the result into its own static buffer. The day dialogs share one path that
 * also remembers the accepted date, while the month dialog is run directly and remembers nothing.
 */
#include "platform/vordex/Vordex.h"

#include <QApplication>
#include <cstring>

#include "platform/vordex/VordexDialogs.h"

using namespace tessary::vordex;

namespace {

// The host program owns the application object; a caller without one gets ours.
void EnsureApplication() {
  if (QApplication::instance()) return;
  // QApplication keeps references to argc and argv for its whole life, so they must be static, not
  // locals of this call.
  static int argc = 1;
  static char name[] = "vordex";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
}

QString Arg(const char* text) {
  // Reads at most 4096 bytes; a null text becomes an empty string, which the date memory treats as
  // no key.
  return text ? QString::fromUtf8(text, static_cast<qsizetype>(strnlen(text, 4096))) : QString();
}

const char* Result(char (&buffer)[256], const QString& text) {
  // Cutting at 255 bytes leaves the last place of the buffer for the terminating zero.
  const QByteArray bytes = text.toLatin1().left(255);
  std::memcpy(buffer, bytes.constData(), static_cast<size_t>(bytes.size()));
  buffer[bytes.size()] = 0;
  return buffer;
}

// Shows the dialog at (x, y); the valid date it was accepted with is remembered under the key and
// returned as "yyyymmdd".
template <class Dialog>
QString TakeDate(Dialog& dialog, int x, int y, const QString& key, QDate (Dialog::*date)() const) {
  PlaceAt(&dialog, x, y);
  // Cancelling returns before the date is stored, so the remembered one stays as it was.
  if (dialog.exec() != QDialog::Accepted) return {};
  const QDate d = (dialog.*date)();
  if (!d.isValid()) return {};
  RememberEnteredDate(key, d);
  return FormatYyyymmdd(d);
}

QString RunCalendar(int x, int y, const QDate& initial, const QString& key) {
  EnsureApplication();
  TCalendarDialog dialog(initial, QApplication::activeWindow());
  return TakeDate(dialog, x, y, key, &TCalendarDialog::SelectedDate);
}

QString RunTyped(int x, int y, bool era, const QDate& today, const QString& key) {
  EnsureApplication();
  TTypedDateDialog dialog(era, today, QApplication::activeWindow());
  return TakeDate(dialog, x, y, key, &TTypedDateDialog::Date);
}

}  // namespace

extern "C" {

const char* ShowCalendar(int x, int y, const char* text) {
  static thread_local char buffer[256];
  const QString key = Arg(text);
  QDate initial = LastEnteredDate(key);
  // A last date of 2024-01-31 opens at 2024-02-29, because addMonths falls back to the last day of
  // a shorter month.
  initial = initial.isValid() ? initial.addMonths(1) : Today();
  return Result(buffer, RunCalendar(x, y, initial, key));
}

const char* ShowCalendar2(int x, int y, const char* text) {
  static thread_local char buffer[256];
  return Result(buffer, RunCalendar(x, y, Today(), Arg(text)));
}

const char* ShowDyginpEX(int x, int y, const char* text) {
  static thread_local char buffer[256];
  // The text is today's date; a bad one falls back to the clock.
  const QString t = Arg(text);
  // Without the length check a bare "yymmdd" would be accepted too, with its century guessed.
  const auto today = t.size() == 8 ? ParseWesternInput(t, Today()) : std::nullopt;
  // The empty key means this entry is not remembered.
  return Result(buffer, RunTyped(x, y, true, today ? *today : Today(), QString()));
}

const char* ShowDysinp(int x, int y, const char* text) {
  static thread_local char buffer[256];
  return Result(buffer, RunTyped(x, y, false, Today(), Arg(text)));
}

const char* ShowMonCalendar(int x, int y) {
  static thread_local char buffer[256];
  EnsureApplication();
  TMonthDialog dialog(Today().year(), Today().month(), QApplication::activeWindow());
  PlaceAt(&dialog, x, y);
  if (dialog.exec() != QDialog::Accepted) return Result(buffer, QString());
  // Padding keeps the text six characters long: March 2026 gives "202603".
  return Result(buffer, QStringLiteral("%1%2")
                            .arg(dialog.Year(), 4, 10, QChar(u'0'))
                            .arg(dialog.Month(), 2, 10, QChar(u'0')));
}

}  // extern "C"
