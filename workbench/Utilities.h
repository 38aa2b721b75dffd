#pragma once
// Folder, text, version and system helpers shared by the workbench and the shell.
// Paths are UTF-8 with "/"; no routine changes the process's current folder.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>

class QPainter;
class QWidget;

namespace tessary {

class TRegistry;

// ---- Plain files of one folder (subfolders are not touched unless stated) ----
// Each lets the application process its pending events once per entry.

// Copies every plain file except those whose extension is exactly ".NET", overwriting;
// false at the first failed copy (the rest is not copied).
bool CopyFolderFiles(const QString& source, const QString& target);
// As CopyFolderFiles, also skipping files whose extension is exactly ".LZH".
bool CopyFolderFilesNoArchive(const QString& source, const QString& target);
// Sum of the low 32 bits of each file size, wrapping as a signed 32-bit number.
int32_t FolderFilesSize(const QString& folder);
// Gives each file its owner's write permission back, keeping its other permissions.
void ClearFolderReadOnly(const QString& folder);
// Deletes the files; files that cannot be deleted stay.
void DeleteFolderFiles(const QString& folder);
// Deletes the folder with everything below it. Symbolic links are removed as links and
// never followed, so nothing outside the folder is touched.
void DeleteFolderTree(const QString& folder);

// ---- Paths and texts ----
// Mode 0: leading "/" added when missing; 1: trailing "/"; 2: both. Empty stays empty.
QString AddPathDelimiters(const QString& path, int mode);
// The folder's parent (symbolic links resolved) with a trailing "/"; empty when the
// folder does not exist.
QString ParentFolder(const QString& folder);
// The text with every occurrence of the part removed, repeated until none is left.
QString RemoveAllText(const QString& text, const QString& part);
int TextLength(const QString& text);
// `count` characters from the 1-based position `start`, clipped to the text.
QString TextCopy(const QString& text, int start, int count);
// The part after `startMark` (from the beginning when it is empty) and before the next
// `endMark`; empty when a mark does not occur.
QString TextBetween(const QString& text, const QString& startMark, const QString& endMark);
// Bytes of the text in CP932, the code page of the tables' text fields; a character the code
// page lacks counts as the one "?" it would become.
int Cp932Length(const QString& text);
// The longest start of the text whose CP932 form takes at most maxBytes, never cutting a
// character in two.
QString CutToCp932Length(const QString& text, int maxBytes);

// ---- Versions ----
// The program's own version text ("2.0.0.0"), compiled in from the build.
QString ProgramVersionText();
// The "FileVersion" text of a file's version block (our binaries carry one); empty
// when the file has none.
QString GetFileVersionText(const QString& fileName);
// The number before the first "." of that text; 0 when it is no number, -1 without ".".
int GetFileMajorVersion(const QString& fileName);
// Path of the running program.
QString ProgramFileName();

// ---- System ----
QString GetPCName();         // "UnKnownPCName" when unavailable
QString GetLogonUserName();  // "UnKnownUserName" when unavailable
// Name of a Windows version by platform (1 = 9x family, 2 = NT family), major and minor.
QString WindowsVersionNameOf(int platform, int major, int minor);
// The running system's Windows version name: "不明" on this platform.
QString WindowsVersionName();

struct T_SYSTEM_REC {
  QString ProductId;
  QString ProductName;
  QString RegisteredOwner;
  QString RegisteredOrganization;
};
// Reads the registration values under "\SOFTWARE\MICROSOFT\WINDOWS NT\CURRENTVERSION\"
// of the registry stand-in (the default one when none is given).
T_SYSTEM_REC GetWindowsRegInfo(TRegistry* registry = nullptr);

// ---- Controls ----
inline constexpr unsigned kDisabledEditColor = 0xEBEBEB;
// Enables or disables the control; edit-like controls also get the window colour or,
// disabled, #EBEBEB.
void SetControlEditable(QWidget* control, bool enable);
// SetControlEditable on the control and every control inside it.
void EnableControlTree(QWidget* control, bool enable);

// Where DrawCellText puts the top left corner of a text of the given size.
// Alignment 0: margin + half the spare width, 1: at the margin, 2: spare width - margin.
QPoint CellTextOrigin(const QSize& text, const QRect& cell, int margin, int alignment);
// Draws the text clipped to the cell with the painter's font.
void DrawCellText(QPainter& painter, const QString& text, const QRect& cell, int margin,
                  int alignment);

}  // namespace tessary
