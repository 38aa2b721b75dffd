#pragma once
// Message boxes reached from plain code: the UI installs one that shows the real dialog, tests
// install one that records the text and returns a scripted answer.
#include <string>
#include <vector>

namespace tessary {

enum class TMsgIcon { None, Information, Warning, Error, Confirmation };
enum class TMsgButtons { Ok, OkCancel, YesNo, YesCancel, YesNoCancel };
enum class TMsgResult { Ok, Cancel, Yes, No };

// A question beyond the plain box: the button Enter presses, and captions of the caller's own
// for the buttons in their order (empty: the standard ones).
struct TMsgQuestion {
  TMsgButtons Buttons = TMsgButtons::Ok;
  TMsgResult Default = TMsgResult::Ok;
  std::vector<std::string> Captions;
};

class TMessageService {
 public:
  virtual ~TMessageService() = default;
  // Text and caption are UTF-8. The first button is the default.
  virtual TMsgResult Show(const std::string& Text, const std::string& Caption, TMsgIcon Icon,
                          TMsgButtons Buttons) = 0;
  // A service that knows no default button or captions answers as for Show.
  virtual TMsgResult Ask(const std::string& Text, const std::string& Caption, TMsgIcon Icon,
                         const TMsgQuestion& Question) {
    return Show(Text, Caption, Icon, Question.Buttons);
  }
};

// The installed service. Without one, messages go to stderr and every question is answered
// Cancel (No for Yes/No), so that nothing is confirmed by default.
TMessageService& Messages();

// Installs a service (not owned; nullptr restores the default). Returns the previous one.
TMessageService* SetMessageService(TMessageService* Service);

}  // namespace tessary
