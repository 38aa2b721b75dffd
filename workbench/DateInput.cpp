#include "workbench/DateInput.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <cstring>

#include "workbench/Messages.h"

namespace tessary {

namespace {

IDateInputService*& Current() {
  static IDateInputService* current = nullptr;
  return current;
}

// Results are at most 255 characters; anything longer or not plain digits is no date.
QString TakeResult(const char* result, size_t wantDigits) {
  if (!result) return {};
  const size_t n = strnlen(result, 256);
  if (n != wantDigits) return {};
  for (size_t i = 0; i < n; ++i)
    if (result[i] < '0' || result[i] > '9') return {};
  return QString::fromLatin1(result, static_cast<qsizetype>(n));
}

}  // namespace

IDateInputService& DateInput() {
  static TVordexLibrary library;
  return Current() ? *Current() : library;
}

IDateInputService* SetDateInputService(IDateInputService* service) {
  IDateInputService* previous = Current();
  Current() = service;
  return previous;
}

TVordexLibrary::TVordexLibrary(const QString& path) : path_(path) {}

TVordexLibrary::~TVordexLibrary() {
  // The library's Qt objects belong to the application; it stays loaded until exit.
}

bool TVordexLibrary::Load() {
  if (handle_) return true;
  QStringList candidates;
  if (!path_.isEmpty()) {
    candidates << path_;
  } else {
    if (QCoreApplication::instance())
      candidates << QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                        QLatin1String(kLibraryName);
#ifdef TESSARY_VORDEX_BUILD_PATH
    candidates << QStringLiteral(TESSARY_VORDEX_BUILD_PATH);
#endif
  }
  error_.clear();
  for (const QString& c : candidates) {
    // Only a full path to an existing file: a bare name would go to the loader's search path
    // and a relative one would depend on the current folder, either of which may hold another
    // library of that name.
    if (!QFileInfo(c).isAbsolute() || !QFileInfo::exists(c)) {
      error_ = c;
      continue;
    }
    handle_ = dlopen(QFile::encodeName(c).constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle_) return true;
    const char* why = dlerror();
    error_ = why ? QString::fromLocal8Bit(why) : c;
  }
  return false;
}

bool TVordexLibrary::Ensure() {
  if (handle_) return true;
  if (Load()) return true;
  if (!tried_) {
    tried_ = true;
    // The loader's own reason is English and stays in LoadError(); the user gets the file name.
    ShowError(QStringLiteral("日付入力ライブラリ（%1）を読み込めませんでした。")
                  .arg(QLatin1String(kLibraryName)));
  }
  return false;
}

QString TVordexLibrary::CallDate(const char* name, int x, int y, const QString& text) {
  if (!Ensure()) return {};
  auto fn = reinterpret_cast<DateFn>(dlsym(handle_, name));
  if (!fn) return {};
  const QByteArray arg = text.toUtf8();
  return TakeResult(fn(x, y, arg.constData()), 8);
}

QString TVordexLibrary::ShowCalendar(int x, int y, const QString& text) {
  return CallDate("ShowCalendar", x, y, text);
}
QString TVordexLibrary::ShowCalendar2(int x, int y, const QString& text) {
  return CallDate("ShowCalendar2", x, y, text);
}
QString TVordexLibrary::ShowDyginpEX(int x, int y, const QString& text) {
  return CallDate("ShowDyginpEX", x, y, text);
}
QString TVordexLibrary::ShowDysinp(int x, int y, const QString& text) {
  return CallDate("ShowDysinp", x, y, text);
}

QString TVordexLibrary::ShowMonCalendar(int x, int y) {
  if (!Ensure()) return {};
  auto fn = reinterpret_cast<MonthFn>(dlsym(handle_, "ShowMonCalendar"));
  if (!fn) return {};
  return TakeResult(fn(x, y), 6);
}

QString TScriptedDateInput::Take(const char* function, int x, int y, const QString& text) {
  calls_.push_back({QString::fromLatin1(function), x, y, text});
  if (answers_.empty()) return {};
  QString r = answers_.front();
  answers_.pop_front();
  return r;
}

}  // namespace tessary
