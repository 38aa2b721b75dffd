#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace peldan {

// A 32-bit id of a live safe object, from 1 to 2,147,483,647 so that it fits a signed 32-bit
// slot and may be negated; 0 is no object.
using TSafeHandle = uint32_t;

// Base of every object the engine hands out (sessions, folders, cursors, BLOB buffers,
// statements). Each live object is in a registry under its own handle, so a freed, forged or
// foreign value is refused by lookup and never dereferenced. Files, frames and 32-bit slots hold
// the handle, never the address. An object is made and freed by the thread that owns it. Its
// handle is reserved by the base constructor but the object is found by handle only once the
// handle is first handed out through Handle(): the base constructor runs before the derived
// one, so publishing there would let a thread guessing the next handle reach a half-built
// object. A descendant therefore must not hand out its handle from its own constructor.
class TSafeObject {
 public:
  TSafeObject();
  virtual ~TSafeObject();
  TSafeObject(const TSafeObject&) = delete;
  TSafeObject& operator=(const TSafeObject&) = delete;

  // True only for a live object of this family (published or not: an address is not guessed the
  // way a handle is); the address is looked up, never read. (A derived
  // pointer converts without a read as long as no descendant derives from this class virtually.)
  static bool IsValid(const TSafeObject* object) noexcept;
  static bool IsValidHandle(TSafeHandle handle) noexcept;

  // Publishes the object on first use (see above).
  TSafeHandle Handle() const noexcept {
    if (!FPublished.load(std::memory_order_acquire)) Publish();
    return FHandle;
  }

  // The handle of the object (a server session) this one belongs to; 0 for none.
  TSafeHandle Owner() const noexcept;
  void SetOwner(TSafeHandle owner) noexcept;

  // The live object behind a handle when it is a T and, when owner is not 0, belongs to owner;
  // otherwise null.
  template <class T>
  static T* FromHandle(TSafeHandle handle, TSafeHandle owner = 0) noexcept;

 protected:
  // Takes the handle out of the registry at once; a descendant whose destructor has work to do
  // calls this first so that lookups fail from the start of its destruction. Idempotent.
  void Retire() noexcept;

 private:
  // Under the registry's shared lock: the live object and its owner, or null.
  static TSafeObject* LockedFind(TSafeHandle handle, TSafeHandle* owner) noexcept;
  static std::shared_mutex& RegistryLock() noexcept;
  void Publish() const noexcept;

  TSafeHandle FHandle;
  mutable std::atomic<bool> FPublished{false};
};

template <class T>
T* TSafeObject::FromHandle(TSafeHandle handle, TSafeHandle owner) noexcept {
  std::shared_lock lock(RegistryLock());
  TSafeHandle holder = 0;
  TSafeObject* object = LockedFind(handle, &holder);
  if (object == nullptr || (owner != 0 && holder != owner)) return nullptr;
  // The object is live while the lock is held, so reading its type is safe.
  return dynamic_cast<T*>(object);
}

}  // namespace peldan
