#pragma once
// The file and folder pickers behind one service: the real one shows Qt's dialogs, tests
// install a scripted one that records each question and returns the next answer.
#include <QString>
#include <deque>
#include <vector>

class QWidget;

namespace tessary {

class IFilePicker {
 public:
  virtual ~IFilePicker() = default;
  // An existing folder, without a trailing "/"; empty when cancelled.
  virtual QString ChooseFolder(QWidget* parent, const QString& caption,
                               const QString& startFolder) = 0;
  // An existing file to open; empty when cancelled. The filter is Qt's ("名前 (*.lzh)").
  virtual QString ChooseFileToOpen(QWidget* parent, const QString& caption,
                                   const QString& startFolder, const QString& filter) = 0;
};

// The service in use: Qt's dialogs unless another one is installed.
IFilePicker& FilePicker();
// Installs a service (not owned); nullptr goes back to Qt's dialogs. Returns the previous one.
IFilePicker* SetFilePicker(IFilePicker* picker);

class TQtFilePicker : public IFilePicker {
 public:
  QString ChooseFolder(QWidget* parent, const QString& caption,
                       const QString& startFolder) override;
  QString ChooseFileToOpen(QWidget* parent, const QString& caption, const QString& startFolder,
                           const QString& filter) override;
};

// For tests: answers from a script (cancel when none is left) and records every question.
class TScriptedFilePicker : public IFilePicker {
 public:
  struct TQuestion {
    QString kind;  // "folder" or "file"
    QString caption;
    QString startFolder;
    QString filter;
  };

  TScriptedFilePicker& Answer(const QString& path) {
    answers_.push_back(path);
    return *this;
  }
  const std::vector<TQuestion>& Questions() const { return questions_; }

  QString ChooseFolder(QWidget*, const QString& caption, const QString& startFolder) override {
    return Take({QStringLiteral("folder"), caption, startFolder, QString()});
  }
  QString ChooseFileToOpen(QWidget*, const QString& caption, const QString& startFolder,
                           const QString& filter) override {
    return Take({QStringLiteral("file"), caption, startFolder, filter});
  }

 private:
  QString Take(TQuestion question) {
    questions_.push_back(std::move(question));
    if (answers_.empty()) return {};
    QString r = answers_.front();
    answers_.pop_front();
    return r;
  }
  std::deque<QString> answers_;
  std::vector<TQuestion> questions_;
};

}  // namespace tessary
