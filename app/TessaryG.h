#pragma once
// Application-wide state shared by the shell's units (main thread only). RegKey, UseWesternDates,
// CaseCode and the case record type live with the workbench, which reads them too.
#include <QString>
#include <cstdint>
#include <memory>

#include "workbench/core/ShellServices.h"

class QWidget;

namespace tessary {

class TDataModule1;

// The installation folder, with a trailing "/"; DBPath.ini lives there.
extern QString AppDir;
// The database folder in use, with a trailing "/"; empty until it is resolved.
extern QString DBDir;
// The number before the first "." of the program's file version.
extern int32_t MajorVersion;
// This machine uses the database folder of another machine.
extern bool IsLanClient;
// The one data module; null before the program created it.
extern TDataModule1* DataModule1;
// The process's current folder while the backup dialog is open.
extern QString SavedCurrentDir;

// A new case record owned by the caller: numbers 0 and texts empty, except the first two of its
// three one-byte fields, which are 255.
std::unique_ptr<T_SAIKEN_DATA_REC_NINI> NewCaseRecord();

// Ctrl+P of the shell's dialogs: previews and prints a picture of the form (ScreenPrintForm is
// set for the call only). The flag is kept for the callers and changes nothing.
void PrintFormImageEntry(QWidget* form, uint8_t flag);

}  // namespace tessary
