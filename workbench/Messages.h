#pragma once
// The program's modal message boxes (warning, error, information, confirmation),
// reached through one service so that tests can script the answers.
#include <QString>
#include <deque>
#include <vector>

class QWidget;

namespace tessary {

enum class TMsgDlgType { Warning, Error, Information, Confirmation };
enum class TMsgDlgButtons { Ok, OkCancel, YesCancel, YesNo, YesNoCancel };
enum class TModalResult { None, Ok, Cancel, Yes, No };

class IMessageService {
 public:
  virtual ~IMessageService() = default;
  // "\r\n" in the text is a line break.
  virtual TModalResult MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons,
                                  QWidget* parent) = 0;
};

// The service in use: the Qt boxes unless another one is installed.
IMessageService& Messages();
// Installs a service (not owned); nullptr goes back to the Qt boxes. Returns the previous one.
IMessageService* SetMessageService(IMessageService* service);

// Shorthands for the usual kinds.
void ShowWarning(const QString& text, QWidget* parent = nullptr);
void ShowError(const QString& text, QWidget* parent = nullptr);
void ShowInformation(const QString& text, QWidget* parent = nullptr);
TModalResult Confirm(const QString& text, TMsgDlgButtons buttons, QWidget* parent = nullptr);

// Real boxes: Japanese captions ("警告", "エラー", "情報", "確認") and buttons; the first
// button is the default, Escape answers Cancel (or No, or OK when there is neither).
class TQtMessageService : public IMessageService {
 public:
  TModalResult MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* parent) override;
};

// For tests: records every box and answers from a script. Without a scripted answer a
// box gets the answer a user pressing Escape would give, and counts as unanswered.
class TRecordingMessageService : public IMessageService {
 public:
  struct TShown {
    QString text;
    TMsgDlgType type;
    TMsgDlgButtons buttons;
  };

  TRecordingMessageService& Answer(TModalResult result) {
    answers_.push_back(result);
    return *this;
  }
  TModalResult MessageDlg(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, QWidget* parent) override;

  const std::vector<TShown>& Shown() const { return shown_; }
  int Unanswered() const { return unanswered_; }
  size_t PendingAnswers() const { return answers_.size(); }
  // Text of the last box, empty when none was shown.
  QString LastText() const { return shown_.empty() ? QString() : shown_.back().text; }
  void Clear() {
    shown_.clear();
    answers_.clear();
    unanswered_ = 0;
  }

 private:
  std::vector<TShown> shown_;
  std::deque<TModalResult> answers_;
  int unanswered_ = 0;
};

// Installs a service for one scope and puts the previous one back.
class TMessageServiceScope {
 public:
  explicit TMessageServiceScope(IMessageService& service) : previous_(SetMessageService(&service)) {}
  ~TMessageServiceScope() { SetMessageService(previous_); }
  TMessageServiceScope(const TMessageServiceScope&) = delete;
  TMessageServiceScope& operator=(const TMessageServiceScope&) = delete;

 private:
  IMessageService* previous_;
};

// The answer Escape gives for a set of buttons.
TModalResult EscapeResult(TMsgDlgButtons buttons);

}  // namespace tessary
