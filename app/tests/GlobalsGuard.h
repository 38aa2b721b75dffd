#pragma once
// The program's globals as a test found them, put back when it ends: a test that sets up the
// program or its main window changes them, and the next test, in whatever order, must not see it.
#include <QGuiApplication>
#include <QString>
#include <cstdint>
#include <string>

#include "app/TessaryG.h"
#include "workbench/core/ShellServices.h"

namespace tessary::test {

class TGlobalsGuard {
 public:
  TGlobalsGuard()
      : regKey_(RegKey),
        appDir_(AppDir),
        dbDir_(DBDir),
        majorVersion_(MajorVersion),
        isLanClient_(IsLanClient),
        useWesternDates_(UseWesternDates),
        dataModule_(DataModule1),
        displayName_(QGuiApplication::applicationDisplayName()) {}
  ~TGlobalsGuard() {
    RegKey = regKey_;
    AppDir = appDir_;
    DBDir = dbDir_;
    MajorVersion = majorVersion_;
    IsLanClient = isLanClient_;
    UseWesternDates = useWesternDates_;
    DataModule1 = dataModule_;
    QGuiApplication::setApplicationDisplayName(displayName_);
  }
  TGlobalsGuard(const TGlobalsGuard&) = delete;
  TGlobalsGuard& operator=(const TGlobalsGuard&) = delete;

 private:
  std::string regKey_;
  QString appDir_;
  QString dbDir_;
  int32_t majorVersion_;
  bool isLanClient_;
  bool useWesternDates_;
  TDataModule1* dataModule_;
  QString displayName_;
};

}  // namespace tessary::test
