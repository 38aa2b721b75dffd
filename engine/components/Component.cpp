#include "engine/components/Component.h"

#include <algorithm>

#include "engine/components/TextCase.h"

namespace peldan {

TComponent::TComponent(TComponent* Owner) {
  if (Owner) Owner->InsertComponent(this);
}

TComponent::~TComponent() {
  FDestroying = true;
  // Peers that asked to hear of our end forget us; we forget them.
  std::vector<TComponent*> Peers;
  Peers.swap(FFreeNotifies);
  for (TComponent* P : Peers) {
    auto& L = P->FFreeNotifies;
    L.erase(std::remove(L.begin(), L.end(), this), L.end());
    P->Notification(this, TOperation::opRemove);
  }
  DestroyComponents();
  if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    // Out of the list first, so the child's own removal from us finds nothing to release.
    std::unique_ptr<TComponent> Last = std::move(FComponents.back());
    FComponents.pop_back();
    Last->FOwner = nullptr;
    Notification(Last.get(), TOperation::opRemove);
    Last.reset();
  }
}

TComponent* TComponent::FindComponent(std::string_view Name) const {
  if (Name.empty()) return nullptr;
  for (const auto& C : FComponents)
    if (SameTextAscii(C->FName, Name)) return C.get();
  return nullptr;
}

void TComponent::InsertComponent(TComponent* Component) {
  if (!Component || Component->FOwner == this) return;
  if (Component->FOwner) Component->FOwner->RemoveComponent(Component);
  FComponents.emplace_back(Component);
  Component->FOwner = this;
  NotifyTree(Component, TOperation::opInsert);
}

void TComponent::RemoveComponent(TComponent* Component) {
  auto It = std::find_if(FComponents.begin(), FComponents.end(),
                         [&](const auto& P) { return P.get() == Component; });
  if (It == FComponents.end()) return;
  NotifyTree(Component, TOperation::opRemove);
  It->release();  // the caller (or the component's destructor) now holds it
  FComponents.erase(It);
  Component->FOwner = nullptr;
}

void TComponent::FreeNotification(TComponent* Component) {
  if (!Component || Component == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), Component) == FFreeNotifies.end())
    FFreeNotifies.push_back(Component);
  auto& L = Component->FFreeNotifies;
  if (std::find(L.begin(), L.end(), this) == L.end()) L.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* Component) {
  if (!Component) return;
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), Component),
                      FFreeNotifies.end());
  auto& L = Component->FFreeNotifies;
  L.erase(std::remove(L.begin(), L.end(), this), L.end());
}

void TComponent::Notification(TComponent* Component, TOperation Operation) {
  // Passed down to the owned components, as the class library does.
  if (Operation == TOperation::opRemove && Component) RemoveFreeNotification(Component);
  for (const auto& C : FComponents)
    if (C.get() != Component) C->Notification(Component, Operation);
}

void TComponent::NotifyTree(TComponent* Component, TOperation Operation) {
  // The root of the owner chain tells its whole tree.
  TComponent* Root = this;
  while (Root->FOwner) Root = Root->FOwner;
  Root->Notification(Component, Operation);
}

}  // namespace peldan
