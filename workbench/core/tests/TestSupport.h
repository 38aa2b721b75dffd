/*
 * Shared helpers for the core tests: a short way to build dates, and a message service that logs
 * each message and returns a preset answer.
 */
#pragma once
#include <string>
#include <vector>

#include "workbench/core/MessageService.h"
#include "workbench/core/Utilities.h"

namespace tessary::test {

inline TDate D(int y, int m, int d) {
  return EncodeDate(y, m, d);
}

// Records every message and answers with a fixed result; installed for its lifetime.
class TRecordingMessages : public TMessageService {
 public:
  struct TShown {
    std::string Text;
    TMsgIcon Icon;
    TMsgButtons Buttons;
  };
  // Instances must end in reverse order of creation, because each destructor reinstates the
  // service its own constructor displaced.
  TRecordingMessages() { Previous_ = SetMessageService(this); }
  ~TRecordingMessages() override { SetMessageService(Previous_); }
  TMsgResult Show(const std::string& Text, const std::string&, TMsgIcon Icon,
                  TMsgButtons Buttons) override {
    Shown.push_back({Text, Icon, Buttons});
    return Answer;
  }
  std::vector<TShown> Shown;
  TMsgResult Answer = TMsgResult::Ok;

 private:
  TMessageService* Previous_ = nullptr;
};

}  // namespace tessary::test
