/*
 * Keeps one replaceable picker for the process and implements the default one with Qt's dialogs.
 * FilePicker looks up the installed pointer at each call, so a change through SetFilePicker takes
 * effect at once.
 */
#include "platform/desktop/FilePicker.h"

#include <QDir>
#include <QFileDialog>

namespace tessary {

namespace {

// Returns a reference to the pointer, so the same function serves for reading and for assigning.
// The caller keeps ownership.
IFilePicker*& Current() {
  static IFilePicker* current = nullptr;
  return current;
}

}  // namespace

IFilePicker& FilePicker() {
  static TQtFilePicker qt;
  return Current() ? *Current() : qt;
}

IFilePicker* SetFilePicker(IFilePicker* picker) {
  IFilePicker* previous = Current();
  Current() = picker;
  return previous;
}

QString TQtFilePicker::ChooseFolder(QWidget* parent, const QString& caption,
                                    const QString& startFolder) {
  const QString folder = QFileDialog::getExistingDirectory(
      parent, caption, startFolder, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
  if (folder.isEmpty()) return {};
  // The root keeps its "/"; every other folder comes back without one.
  return QDir::cleanPath(folder);
}

QString TQtFilePicker::ChooseFileToOpen(QWidget* parent, const QString& caption,
                                        const QString& startFolder, const QString& filter) {
  return QFileDialog::getOpenFileName(parent, caption, startFolder, filter);
}

}  // namespace tessary
