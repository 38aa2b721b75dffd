/*
 * Switches a connection on or off and tells the registered datasets. Setting the state it already
 * has does nothing, so the events fire only on a real change.
 */
#include "engine/components/CustomConnection.h"

#include <algorithm>

namespace peldan {

void TCustomConnection::SetConnected(bool Value) {
  if (Value == GetConnected()) return;
  if (Value) {
    if (BeforeConnect) BeforeConnect(*this);
    DoConnect();
    // Clients are told after the connection is made; if DoConnect throws, neither they nor
    // AfterConnect hear of it.
    SendConnectEvent(true);
    if (AfterConnect) AfterConnect(*this);
  } else {
    if (BeforeDisconnect) BeforeDisconnect(*this);
    // Clients are told first, while the connection is still up.
    SendConnectEvent(false);
    DoDisconnect();
    if (AfterDisconnect) AfterDisconnect(*this);
  }
}

void TCustomConnection::RegisterClient(TDataSet* Client, TConnectChangeEvent Event) {
  for (auto& C : FClients)
    if (C.DataSet == Client) {
      // Registering a client again replaces its event instead of adding a second entry.
      C.Event = std::move(Event);
      return;
    }
  FClients.push_back({Client, std::move(Event)});
}

void TCustomConnection::UnRegisterClient(TDataSet* Client) {
  FClients.erase(std::remove_if(FClients.begin(), FClients.end(),
                                [&](const TClient& C) { return C.DataSet == Client; }),
                 FClients.end());
}

void TCustomConnection::SendConnectEvent(bool Connecting) {
  // A copy, because a client may register or unregister while it is told.
  std::vector<TClient> Clients = FClients;
  for (auto& C : Clients)
    if (C.Event) C.Event(*this, Connecting);
}

}  // namespace peldan
