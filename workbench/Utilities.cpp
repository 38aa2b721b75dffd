/*
 * Free helper functions that keep no changeable state of their own between calls. The folder
 * routines list a whole directory before touching an entry, and let pending events run before each
 * one. File system errors go through std::error_code and end as a result or are passed over. The
 * CP932 routines share one width table per text, the version reader searches other files for the
 * block this unit compiles in, and cell drawing takes its position from CellTextOrigin.
 */
#include "workbench/Utilities.h"

#include <iconv.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTextEdit>
#include <QWidget>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/settings/Registry.h"

#ifndef TESSARY_FILE_VERSION
// Used when the build defines no version. The same macro feeds the block below and
// ProgramVersionText, so the two agree.
#define TESSARY_FILE_VERSION "0.0.0.0"
#endif

// The version block of our binaries: GetFileVersionText finds it in any file that
// links this unit. The search key is kept reversed so only the block itself matches.
extern "C" {
// The used attribute keeps the array although no code refers to it. The literal is split before
// "FileVersion" because F is a hex digit: joined, \x01F would be read as one escape. The literal's
// closing zero ends the version text for GetFileVersionText.
[[gnu::used]] const char tessary_version_block[] =
    "\x01TESSARY_VERSION_INFO\x01"
    "FileVersion=" TESSARY_FILE_VERSION;
}

namespace tessary {

namespace fs = std::filesystem;

namespace {

fs::path ToPath(const QString& s) {
  return fs::path(s.toStdString());
}

// Handlers run in here and may change the folder being worked on. Without an application object it
// does nothing.
void PumpEvents() {
  if (QCoreApplication::instance()) QCoreApplication::processEvents();
}

// The extension as the original saw it: from the last "." of the name on.
std::string Extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Plain files of a folder: entries that are not folders (links to folders count as folders).
template <class F>
bool ForEachFile(const QString& folder, F&& body) {
  // False only when the body returned false. A folder that cannot be opened counts as one without
  // files and gives true.
  std::error_code ec;
  fs::directory_iterator it(ToPath(folder), ec);
  if (ec) return true;
  // The list is complete before the first body runs, because bodies and event handlers may add or
  // delete files, and a directory iterator does not specify whether it sees such changes.
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  for (const auto& e : entries) {
    PumpEvents();
    std::error_code dirEc;
    if (e.is_directory(dirEc)) continue;
    if (!body(e)) return false;
  }
  return true;
}

bool CopyFiles(const QString& source, const QString& target, bool skipArchives) {
  const fs::path to = ToPath(target);
  // Returning true means carry on, also for a skipped file; false ends the walk and becomes the
  // result of CopyFiles.
  return ForEachFile(source, [&](const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    const std::string ext = Extension(name);
    // The comparison is case-sensitive: "a.NET" is skipped and "a.net" is copied. Only the last
    // extension counts, so "a.tar.LZH" is an archive.
    if (ext == ".NET" || (skipArchives && ext == ".LZH")) return true;
    std::error_code ec;
    // Only regular files: copying a pipe or device would block or read forever.
    if (!e.is_regular_file(ec)) return true;
    fs::copy_file(e.path(), to / name, fs::copy_options::overwrite_existing, ec);
    return !ec;
  });
}

// Works depth first, since fs::remove takes a folder only once it is empty.
void DeleteTree(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(folder, ec);
  if (!ec)
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
  for (const auto& e : entries) {
    PumpEvents();
    std::error_code sec;
    // symlink_status looks at the link itself. With a plain status call, a link to a folder would
    // be entered and its target emptied.
    const auto st = fs::symlink_status(e.path(), sec);
    if (!sec && fs::is_directory(st))
      DeleteTree(e.path());
    else
      fs::remove(e.path(), sec);
  }
  // Fails quietly when something inside could not be deleted; the folder then stays with what is
  // left.
  fs::remove(folder, ec);
}

}  // namespace

bool CopyFolderFiles(const QString& source, const QString& target) {
  return CopyFiles(source, target, false);
}

bool CopyFolderFilesNoArchive(const QString& source, const QString& target) {
  return CopyFiles(source, target, true);
}

int32_t FolderFilesSize(const QString& folder) {
  // Unsigned, because its overflow is defined to wrap. One file of 3221225472 bytes (3 GiB) comes
  // back as -1073741824.
  uint32_t total = 0;
  ForEachFile(folder, [&](const fs::directory_entry& e) {
    std::error_code ec;
    if (e.is_regular_file(ec)) {
      const auto size = e.file_size(ec);
      if (!ec) total += static_cast<uint32_t>(size);
    }
    return true;
  });
  return static_cast<int32_t>(total);
}

void ClearFolderReadOnly(const QString& folder) {
  ForEachFile(folder, [](const fs::directory_entry& e) {
    std::error_code ec;
    if (e.is_regular_file(ec))
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    return true;
  });
}

void DeleteFolderFiles(const QString& folder) {
  ForEachFile(folder, [](const fs::directory_entry& e) {
    std::error_code ec;
    fs::remove(e.path(), ec);  // a link goes, never its target
    return true;
  });
}

void DeleteFolderTree(const QString& folder) {
  const fs::path root = ToPath(folder);
  if (root.empty()) return;
  std::error_code ec;
  const auto st = fs::symlink_status(root, ec);
  if (ec || !fs::exists(st)) return;
  // A root that is itself a link loses only the link, and a root that is a plain file is left
  // alone.
  if (fs::is_symlink(st) || !fs::is_directory(st)) {
    if (fs::is_symlink(st)) fs::remove(root, ec);
    return;
  }
  DeleteTree(root);
}

// With mode 2, "a/b" becomes "/a/b/", while "/" stays as it is because it already starts and ends
// with the delimiter.
QString AddPathDelimiters(const QString& path, int mode) {
  if (path.isEmpty()) return path;
  QString out = path;
  if ((mode == 0 || mode == 2) && !out.startsWith(u'/')) out.prepend(u'/');
  if ((mode == 1 || mode == 2) && !out.endsWith(u'/')) out.append(u'/');
  return out;
}

QString ParentFolder(const QString& folder) {
  std::error_code ec;
  // canonical fails on a path that does not exist and drops a trailing "/", so "/a/b/" without
  // links yields "/a/". The root is its own parent and already ends with "/", hence the test
  // before one is appended.
  const fs::path resolved = fs::canonical(ToPath(folder), ec);
  if (ec || !fs::is_directory(resolved, ec)) return {};
  const QString parent = QString::fromStdString(resolved.parent_path().string());
  return parent.endsWith(u'/') ? parent : parent + u'/';
}

QString RemoveAllText(const QString& text, const QString& part) {
  // An empty part is found at position 0 every time, so the loop below would never end.
  if (part.isEmpty()) return text;
  QString out = text;
  // Each search starts again at the beginning, since a removal can join a new occurrence: "aabb"
  // without "ab" becomes "ab" and then empty.
  for (qsizetype at; (at = out.indexOf(part)) >= 0;) out.remove(at, part.size());
  return out;
}

namespace {

// Bytes of each character (a surrogate pair is one) of the text in CP932, in order.
std::vector<std::pair<qsizetype, int>> Cp932Widths(const QString& text) {
  std::vector<std::pair<qsizetype, int>> widths;  // (characters' UTF-16 length, bytes)
  iconv_t cd = iconv_open("CP932", "UTF-8");
  for (qsizetype i = 0; i < text.size();) {
    const qsizetype n = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
    const char16_t c = text[i].unicode();
    // ASCII keeps this 1 without a conversion, and so does a character the converter rejects.
    int bytes = 1;
    if (c >= 0x80) {
      QByteArray utf8 = text.mid(i, n).toUtf8();
      char out[8];
      char* src = utf8.data();
      char* dst = out;
      size_t srcLeft = static_cast<size_t>(utf8.size()), dstLeft = sizeof out;
      if (cd != reinterpret_cast<iconv_t>(-1)) {
        // Puts the converter back into its initial state, so a failed conversion leaves nothing
        // behind for the next character.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1))
          bytes = std::max(1, static_cast<int>(dst - out));
      } else {
        // No converter: every character outside the half-width range takes two bytes.
        bytes = c >= 0xFF61 && c <= 0xFF9F ? 1 : 2;
      }
    }
    widths.emplace_back(n, bytes);
    i += n;
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return widths;
}

}  // namespace

int Cp932Length(const QString& text) {
  int total = 0;
  for (const auto& [n, bytes] : Cp932Widths(text)) total += bytes;
  return total;
}

// Stops at the first character that does not fit, even if a narrower one follows. With maxBytes 5,
// "あいう" at two bytes each gives "あい", 4 bytes.
QString CutToCp932Length(const QString& text, int maxBytes) {
  int total = 0;
  qsizetype keep = 0;
  for (const auto& [n, bytes] : Cp932Widths(text)) {
    if (total + bytes > maxBytes) break;
    total += bytes;
    keep += n;
  }
  return text.left(keep);
}

// Counts UTF-16 units, so a surrogate pair is 2 here but a single character in Cp932Widths.
int TextLength(const QString& text) {
  return static_cast<int>(text.size());
}

QString TextCopy(const QString& text, int start, int count) {
  // A start below 1 moves to 1 without shortening the count: start 0, count 3 gives the first
  // three characters.
  if (start < 1) start = 1;
  if (count <= 0 || start > text.size()) return {};
  return text.mid(start - 1, count);
}

QString TextBetween(const QString& text, const QString& startMark, const QString& endMark) {
  qsizetype from = 0;
  if (!startMark.isEmpty()) {
    const qsizetype at = text.indexOf(startMark);
    if (at < 0) return {};
    from = at + startMark.size();
  }
  // The search begins behind the start mark, so an earlier end mark is ignored: ";a=b;" between
  // "=" and ";" gives "b".
  const qsizetype to = text.indexOf(endMark, from);
  if (to < 0 || endMark.isEmpty()) return {};
  return text.mid(from, to - from);
}

QString ProgramVersionText() {
  return QStringLiteral(TESSARY_FILE_VERSION);
}

QString ProgramFileName() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? QString() : QString::fromStdString(self.string());
}

QString GetFileVersionText(const QString& fileName) {
  QFile file(fileName);
  if (!file.open(QIODevice::ReadOnly) || file.size() == 0) return {};
  QByteArray key = QByteArrayLiteral("=noisreVeliF\x01OFNI_NOISREV_YRASSET\x01");
  std::reverse(key.begin(), key.end());
  const qint64 size = file.size();
  // Mapping avoids loading a large file; readAll is the fallback. The view owns nothing, so file
  // and loaded must both outlive its use.
  const uchar* data = file.map(0, size);
  QByteArray loaded;
  QByteArrayView view;
  if (data) {
    view = QByteArrayView(reinterpret_cast<const char*>(data), size);
  } else {
    loaded = file.readAll();
    view = loaded;
  }
  const qsizetype at = view.indexOf(key);
  if (at < 0) return {};
  QString out;
  // Reads up to the closing zero, the end of the file or 255 characters, whichever comes first.
  for (qsizetype i = at + key.size(); i < view.size() && out.size() < 255; ++i) {
    const char c = view[i];
    if (c == 0) break;
    if (c < 0x20 || c > 0x7e) return {};  // not a block we wrote
    out += QLatin1Char(c);
  }
  return out;
}

int GetFileMajorVersion(const QString& fileName) {
  const QString version = GetFileVersionText(fileName);
  // A file without a version block gives an empty text and so also ends here with -1.
  if (!version.contains(u'.')) return -1;
  bool ok = false;
  const int major = TextBetween(version, QString(), QStringLiteral(".")).toInt(&ok);
  return ok ? major : 0;
}

QString GetPCName() {
  char name[256] = {};
  // One byte less than the zeroed buffer is offered, so the name ends with a zero even when it is
  // cut.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0)
    return QStringLiteral("UnKnownPCName");
  return QString::fromLocal8Bit(name);
}

QString GetLogonUserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A return of 0 with found still null means the user has no entry. The name points into buf and
  // must be copied before buf goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      found->pw_name[0])
    return QString::fromLocal8Bit(found->pw_name);
  return QStringLiteral("UnKnownUserName");
}

QString WindowsVersionNameOf(int platform, int major, int minor) {
  struct Entry {
    int platform, major, minor;
    const char16_t* name;
  };
  static const Entry kNames[] = {
      {1, 4, 0, u"Windows 95"},   {1, 4, 10, u"Windows 98"},   {1, 4, 90, u"Windows ME"},
      {2, 4, 0, u"Windows NT"},   {2, 5, 0, u"Windows 2000"},  {2, 5, 1, u"Windows XP"},
      {2, 5, 2, u"Windows 2003"}, {2, 6, 0, u"Windows Vista"}, {2, 6, 1, u"Windows 7"},
      {2, 6, 2, u"Windows 2008"},
  };
  for (const auto& e : kNames)
    if (e.platform == platform && e.major == major && e.minor == minor)
      return QString::fromUtf16(e.name);
  return QStringLiteral("不明");
}

QString WindowsVersionName() {
  // No table entry has platform 0, so this takes the fallback text.
  return WindowsVersionNameOf(0, 0, 0);
}

T_SYSTEM_REC GetWindowsRegInfo(TRegistry* registry) {
  // Holds the default registry for the length of the call, and is built only when the caller
  // passes none.
  std::optional<TRegistry> own;
  if (!registry) own.emplace();
  TRegistry& reg = registry ? *registry : *own;
  const QString key = QStringLiteral("\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION\\");
  // A missing key fills all four fields with one failure text; a single missing value gets its own
  // "UnKnown" text below.
  if (!reg.KeyExists(key)) {
    const QString failed = QStringLiteral("UnSuccesuful");
    return {failed, failed, failed, failed};
  }
  auto read = [&](const char* name, const char* missing) {
    return reg.ReadString(key, QString::fromLatin1(name)).value_or(QString::fromLatin1(missing));
  };
  return {read("Productid", "UnKnownProductID"), read("ProductName", "UnKnownProductName"),
          read("RegisteredOwner", "UnKnownRegisteredOwner"),
          read("RegisteredOrganization", "UnKnownRegisteredOrganization")};
}

void SetControlEditable(QWidget* control, bool enable) {
  if (!control) return;
  control->setEnabled(enable);
  const bool editLike =
      qobject_cast<QLineEdit*>(control) || qobject_cast<QAbstractSpinBox*>(control) ||
      qobject_cast<QTextEdit*>(control) || qobject_cast<QPlainTextEdit*>(control) ||
      qobject_cast<QComboBox*>(control) || qobject_cast<QAbstractItemView*>(control);
  if (!editLike) return;
  QPalette p = control->palette();
  // The enabled colour comes from the style, because the control's own palette may still hold the
  // grey of an earlier call.
  const QColor color =
      enable ? control->style()->standardPalette().color(QPalette::Active, QPalette::Base)
             : QColor(QRgb(kDisabledEditColor));
  // All three groups get the colour, since a disabled control paints from the Disabled group and
  // an unfocused window from Inactive.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    p.setColor(group, QPalette::Base, color);
  control->setPalette(p);
}

void EnableControlTree(QWidget* control, bool enable) {
  if (!control) return;
  SetControlEditable(control, enable);
  // Recursion reaches deeper levels. Each child is set explicitly, so enabling also reaches
  // children that were disabled on their own.
  for (QWidget* child : control->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    EnableControlTree(child, enable);
}

QPoint CellTextOrigin(const QSize& text, const QRect& cell, int margin, int alignment) {
  const int spareH = cell.height() - text.height();
  const int y = spareH <= 0 ? cell.top() : cell.top() + spareH / 2;
  const int spareW = cell.width() - text.width();
  int x = cell.left();
  // For a cell 100 wide, text 40 and margin 4, the offsets are 34, 4 and 56 for alignments 0, 1
  // and 2. Text that fills or exceeds the width starts at the left edge without margin, so its
  // beginning stays visible.
  if (spareW > 0) {
    switch (alignment) {
      case 0:
        x += margin + spareW / 2;
        break;
      case 1:
        x += margin;
        break;
      case 2:
        x += spareW - margin;
        break;
      default:
        break;
    }
  }
  return {x, y};
}

void DrawCellText(QPainter& painter, const QString& text, const QRect& cell, int margin,
                  int alignment) {
  const QFontMetrics fm(painter.font());
  const QSize size(fm.horizontalAdvance(text), fm.height());
  const QPoint origin = CellTextOrigin(size, cell, margin, alignment);
  painter.save();
  // Intersecting keeps a narrower clip the caller has already set; restore brings that one back.
  painter.setClipRect(cell, Qt::IntersectClip);
  painter.drawText(QRect(origin, QSize(std::max(size.width(), 1), size.height())),
                   Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
  painter.restore();
}

}  // namespace tessary
