#pragma once
// The date-input dialogs of the vordex library, behind one service so that tests can
// script the dates. Each call takes a screen position (and, but for the month
// calendar, a text) and returns "yyyymmdd" ("yyyymm" for the month calendar), or an
// empty text when the user chose nothing.
#include <QString>
#include <deque>
#include <vector>

#include "workbench/ServiceScope.h"

namespace tessary {

class IDateInputService {
 public:
  virtual ~IDateInputService() = default;
  virtual QString ShowCalendar(int x, int y, const QString& text) = 0;
  virtual QString ShowCalendar2(int x, int y, const QString& text) = 0;
  virtual QString ShowDyginpEX(int x, int y, const QString& text) = 0;
  virtual QString ShowDysinp(int x, int y, const QString& text) = 0;
  virtual QString ShowMonCalendar(int x, int y) = 0;
};

// The service in use: the vordex library unless another one is installed.
IDateInputService& DateInput();
// Installs a service (not owned); nullptr goes back to the library. Returns the previous one.
IDateInputService* SetDateInputService(IDateInputService* service);

// Binding to the shared library, opened with dlopen at the first call, like the original
// DLL. Only by full path: the given one, else beside the program, then in the build tree;
// never through the loader's search path. A library that cannot be loaded gives an error
// box (once) and empty results.
class TVordexLibrary : public IDateInputService {
 public:
  static constexpr const char* kLibraryName = "libvordex.so";

  explicit TVordexLibrary(const QString& path = QString());
  ~TVordexLibrary() override;
  TVordexLibrary(const TVordexLibrary&) = delete;
  TVordexLibrary& operator=(const TVordexLibrary&) = delete;

  bool Load();
  bool IsLoaded() const { return handle_ != nullptr; }
  const QString& LoadError() const { return error_; }

  QString ShowCalendar(int x, int y, const QString& text) override;
  QString ShowCalendar2(int x, int y, const QString& text) override;
  QString ShowDyginpEX(int x, int y, const QString& text) override;
  QString ShowDysinp(int x, int y, const QString& text) override;
  QString ShowMonCalendar(int x, int y) override;

 private:
  using DateFn = const char* (*)(int, int, const char*);
  using MonthFn = const char* (*)(int, int);
  QString CallDate(const char* name, int x, int y, const QString& text);
  bool Ensure();

  QString path_;
  void* handle_ = nullptr;
  bool tried_ = false;
  QString error_;
};

// For tests: records every call and returns scripted texts (empty when none is left).
class TScriptedDateInput : public IDateInputService {
 public:
  struct TCall {
    QString function;
    int x, y;
    QString text;
  };

  TScriptedDateInput& Answer(const QString& result) {
    answers_.push_back(result);
    return *this;
  }
  const std::vector<TCall>& Calls() const { return calls_; }

  QString ShowCalendar(int x, int y, const QString& text) override {
    return Take("ShowCalendar", x, y, text);
  }
  QString ShowCalendar2(int x, int y, const QString& text) override {
    return Take("ShowCalendar2", x, y, text);
  }
  QString ShowDyginpEX(int x, int y, const QString& text) override {
    return Take("ShowDyginpEX", x, y, text);
  }
  QString ShowDysinp(int x, int y, const QString& text) override {
    return Take("ShowDysinp", x, y, text);
  }
  QString ShowMonCalendar(int x, int y) override {
    return Take("ShowMonCalendar", x, y, QString());
  }

 private:
  QString Take(const char* function, int x, int y, const QString& text);
  std::vector<TCall> calls_;
  std::deque<QString> answers_;
};

using TDateInputScope = TServiceScope<IDateInputService, &SetDateInputService>;

}  // namespace tessary
