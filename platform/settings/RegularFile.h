#pragma once
// Reading a file the program names itself (a settings or ini file) without ever waiting on it.
#include <QByteArray>
#include <QString>
#include <optional>

namespace tessary {

// The file's bytes, opened non-blocking and read only when fstat shows a regular file; none when
// it is absent, is something else (a pipe, a device, a folder) or cannot be read. A pipe in the
// place of a settings file would otherwise hold the program before its first window.
std::optional<QByteArray> ReadRegularFile(const QString& path);

}  // namespace tessary
