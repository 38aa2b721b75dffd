#pragma once
// The help file behind one service: the real one shows the help pages shipped beside the
// program in a window of its own, tests install a recording one.
#include <QString>
#include <vector>

namespace tessary {

class IHelpService {
 public:
  virtual ~IHelpService() = default;
  virtual void ShowContents() = 0;
  // The page of a help context number (a button's or a control's help context).
  virtual void ShowContext(int context) = 0;
  // Closes the help window when it is open.
  virtual void Close() = 0;
};

// The service in use: the help viewer unless another one is installed.
IHelpService& Help();
// Installs a service (not owned); nullptr goes back to the viewer. Returns the previous one.
IHelpService* SetHelpService(IHelpService* service);

// For tests: records every call as "contents", "context <n>" or "close".
class TRecordingHelpService : public IHelpService {
 public:
  void ShowContents() override { calls.push_back(QStringLiteral("contents")); }
  void ShowContext(int context) override {
    calls.push_back(QStringLiteral("context %1").arg(context));
  }
  void Close() override { calls.push_back(QStringLiteral("close")); }
  std::vector<QString> calls;
};

}  // namespace tessary
