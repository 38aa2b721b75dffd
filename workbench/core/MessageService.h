#pragma once
// Message boxes reached from plain code: the UI installs one that shows the real dialog, tests
// install one that records the text and returns a scripted answer.
#include <string>

namespace tessary {

enum class TMsgIcon { None, Information, Warning, Error, Confirmation };
enum class TMsgButtons { Ok, OkCancel, YesNo, YesCancel, YesNoCancel };
enum class TMsgResult { Ok, Cancel, Yes, No };

class TMessageService {
 public:
  virtual ~TMessageService() = default;
  // Text and caption are UTF-8.
  virtual TMsgResult Show(const std::string& Text, const std::string& Caption, TMsgIcon Icon,
                          TMsgButtons Buttons) = 0;
};

// The installed service. Without one, messages go to stderr and every question is answered
// Cancel (No for Yes/No), so that nothing is confirmed by default.
TMessageService& Messages();

// Installs a service (not owned; nullptr restores the default). Returns the previous one.
TMessageService* SetMessageService(TMessageService* Service);

}  // namespace tessary
