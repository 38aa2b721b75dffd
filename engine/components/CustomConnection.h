#pragma once
// The base of a connection component (the database component): a connected flag set through
// DoConnect/DoDisconnect with events around them, and the datasets that use it.

#include <functional>
#include <vector>

#include "engine/components/Component.h"

namespace peldan {

class TDataSet;

class TCustomConnection : public TComponent {
 public:
  using TNotifyEvent = std::function<void(TCustomConnection&)>;
  using TConnectChangeEvent = std::function<void(TCustomConnection&, bool Connecting)>;

  explicit TCustomConnection(TComponent* Owner) : TComponent(Owner) {}
  ~TCustomConnection() override = default;
  std::string_view ClassName() const override { return "TCustomConnection"; }

  bool Connected() const { return GetConnected(); }
  void SetConnected(bool Value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  // Datasets that use the connection; Event is told of every connect and disconnect.
  void RegisterClient(TDataSet* Client, TConnectChangeEvent Event = {});
  void UnRegisterClient(TDataSet* Client);
  int DataSetCount() const { return static_cast<int>(FClients.size()); }
  TDataSet* DataSets(int Index) const { return FClients.at(Index).DataSet; }

  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

 protected:
  virtual bool GetConnected() const { return false; }
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  void SendConnectEvent(bool Connecting);

 private:
  struct TClient {
    TDataSet* DataSet;
    TConnectChangeEvent Event;
  };
  std::vector<TClient> FClients;
};

}  // namespace peldan
