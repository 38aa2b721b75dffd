#pragma once
// The base of every component: an owner that frees its children, last first, when it goes; a
// name; and notices to the owner's tree when a component is inserted or removed.
//
// A component with an owner must be made with new: the owner frees it. Freeing a component
// yourself first takes it out of its owner.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace peldan {

enum class TOperation { opInsert, opRemove };

class TComponent {
 public:
  explicit TComponent(TComponent* Owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  virtual std::string_view ClassName() const { return "TComponent"; }

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  virtual void SetName(std::string_view Name) { FName = Name; }

  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const { return FComponents.at(Index).get(); }
  // The owned component of that name, ignoring ASCII case; nullptr when none.
  TComponent* FindComponent(std::string_view Name) const;

  // Takes ownership of Component (which must have been made with new) or gives it up.
  void InsertComponent(TComponent* Component);
  void RemoveComponent(TComponent* Component);

  // Asks Component to send this one a removal notice when it goes, though neither owns the
  // other.
  void FreeNotification(TComponent* Component);
  void RemoveFreeNotification(TComponent* Component);

  // No streaming and no designer here: both states are always false.
  bool IsLoading() const { return false; }
  bool IsDesigning() const { return false; }
  bool IsDestroying() const { return FDestroying; }

  // Value other objects may keep with a component.
  intptr_t Tag = 0;

 protected:
  // Called on the owner chain and on free-notification peers for every insert and removal.
  virtual void Notification(TComponent* Component, TOperation Operation);
  void DestroyComponents();

 private:
  void NotifyTree(TComponent* Component, TOperation Operation);

  TComponent* FOwner = nullptr;
  std::string FName;
  std::vector<std::unique_ptr<TComponent>> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  bool FDestroying = false;
};

}  // namespace peldan
