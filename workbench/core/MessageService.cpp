/*
 * Routes message boxes through one replaceable service, with a stderr fallback that confirms
 * nothing.
 */
#include "workbench/core/MessageService.h"

#include <cstdio>

namespace tessary {
namespace {

class TStderrMessages final : public TMessageService {
 public:
  TMsgResult Show(const std::string& Text, const std::string& Caption, TMsgIcon,
                  TMsgButtons Buttons) override {
    std::fprintf(stderr, "%s%s%s\n", Caption.c_str(), Caption.empty() ? "" : ": ", Text.c_str());
    if (Buttons == TMsgButtons::Ok) return TMsgResult::Ok;
    // Yes/No has no Cancel button, so its refusal is No.
    return Buttons == TMsgButtons::YesNo ? TMsgResult::No : TMsgResult::Cancel;
  }
};

TStderrMessages DefaultMessages;
// Not owned: the installer keeps the service alive until it is replaced.
TMessageService* Installed = nullptr;

}  // namespace

TMessageService& Messages() {
  return Installed ? *Installed : DefaultMessages;
}

TMessageService* SetMessageService(TMessageService* Service) {
  TMessageService* old = Installed;
  Installed = Service;
  // Lets a caller put the earlier service back.
  return old;
}

}  // namespace tessary
