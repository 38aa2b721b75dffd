#pragma once
// The program's modal message boxes on the core's message service (workbench/core/
// MessageService.h): TQtMessageService shows them as Japanese Qt boxes, and
// TRecordingMessageService records them and answers from a script in tests.
#include <QString>
#include <QStringList>
#include <deque>
#include <string>
#include <vector>

#include "workbench/ServiceScope.h"
#include "workbench/core/MessageService.h"

class QMessageBox;
class QWidget;

namespace tessary {

// Shorthands taking Qt texts; "\r\n" in a text is a line break.
void ShowWarning(const QString& text);
void ShowError(const QString& text);
void ShowInformation(const QString& text);
TMsgResult Confirm(const QString& text, TMsgButtons buttons);
// A question whose first answer throws input or data away: Enter gives `safe` instead.
TMsgResult ConfirmDiscard(const QString& text, TMsgButtons buttons, TMsgResult safe,
                          TMsgIcon icon = TMsgIcon::Confirmation);

// Real boxes: captions "警告", "エラー", "情報", "確認" unless one is given, Japanese
// buttons, the first button the default unless the question names another; Escape (or closing
// the box) answers Cancel, else No, else OK. Boxes are modal to the active window (or, when
// none is active just after another box closed, to the window that box belonged to), centred on
// it, and at least as wide as their title.
class TQtMessageService : public TMessageService {
 public:
  TMsgResult Show(const std::string& Text, const std::string& Caption, TMsgIcon Icon,
                  TMsgButtons Buttons) override;
  TMsgResult Ask(const std::string& Text, const std::string& Caption, TMsgIcon Icon,
                 const TMsgQuestion& Question) override;
};

// The width a window needs for its whole title in the frame, and a box made at least that wide.
int NeededTitleWidth(const QWidget& window);
void FitTitle(QMessageBox& box);

// Makes the Qt boxes the service of the whole program (core included).
void InstallQtMessageService();

// The answer Escape gives for a set of buttons.
TMsgResult EscapeResult(TMsgButtons buttons);
// The answers of a set of buttons in their order; the first is the default.
std::vector<TMsgResult> ButtonList(TMsgButtons buttons);

// For tests: records every box and answers from a script. Without a scripted answer a
// box gets the Escape answer and counts as unanswered.
class TRecordingMessageService : public TMessageService {
 public:
  struct TShown {
    QString text;
    QString caption;
    TMsgIcon icon;
    TMsgButtons buttons;
    TMsgResult defaultButton = TMsgResult::Ok;  // the first button unless the question named one
    QStringList captions;                       // the caller's own button captions
  };

  TRecordingMessageService& Answer(TMsgResult result) {
    answers_.push_back(result);
    return *this;
  }
  TMsgResult Show(const std::string& Text, const std::string& Caption, TMsgIcon Icon,
                  TMsgButtons Buttons) override;
  TMsgResult Ask(const std::string& Text, const std::string& Caption, TMsgIcon Icon,
                 const TMsgQuestion& Question) override;

  const std::vector<TShown>& Shown() const { return shown_; }
  int Unanswered() const { return unanswered_; }
  size_t PendingAnswers() const { return answers_.size(); }
  QString LastText() const { return shown_.empty() ? QString() : shown_.back().text; }
  void Clear() {
    shown_.clear();
    answers_.clear();
    unanswered_ = 0;
  }

 private:
  std::vector<TShown> shown_;
  std::deque<TMsgResult> answers_;
  int unanswered_ = 0;
};

// Installs a service for one scope and puts the previous one back.
using TMessageServiceScope = TServiceScope<TMessageService, &SetMessageService>;

}  // namespace tessary
