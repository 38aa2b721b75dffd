#include "engine/support/SafeObject.h"

#include <unistd.h>

#include <chrono>
#include <new>
#include <random>
#include <unordered_map>

namespace peldan {

namespace {

constexpr TSafeHandle kMaxHandle = 0x7FFFFFFF;

struct TEntry {
  TSafeObject* Object;
  TSafeHandle Owner;
  // False while only reserved: lookups by handle do not see the object yet.
  bool Published;
};

struct TRegistry {
  std::shared_mutex Lock;
  std::unordered_map<TSafeHandle, TEntry> ByHandle;
  std::unordered_map<const void*, TSafeHandle> ByAddress;
  // Handles are handed out in rising order and reused only after a full wrap, so a stale handle
  // is very unlikely to name a newer object. Each process starts at a random place, so that a
  // handle kept from an earlier run of a program (a client's session handle from before a server
  // restart) does not name an object of this run.
  TSafeHandle Last = RandomStart();

  static TSafeHandle RandomStart() noexcept {
    uint64_t Seed = 0;
    try {
      std::random_device Device;
      Seed = (uint64_t{Device()} << 32) ^ Device();
    } catch (...) {
      Seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<uint64_t>(::getpid()) << 40);
    }
    return static_cast<TSafeHandle>(Seed % kMaxHandle);
  }
};

// Never destroyed: safe objects with static storage may outlive any other static.
TRegistry& Registry() noexcept {
  static TRegistry* registry = new TRegistry;
  return *registry;
}

}  // namespace

std::shared_mutex& TSafeObject::RegistryLock() noexcept {
  return Registry().Lock;
}

TSafeObject::TSafeObject() {
  TRegistry& r = Registry();
  std::unique_lock lock(r.Lock);
  if (r.ByHandle.size() >= kMaxHandle) throw std::bad_alloc();
  do {
    r.Last = r.Last >= kMaxHandle ? 1 : r.Last + 1;
  } while (r.ByHandle.count(r.Last) != 0);
  r.ByHandle.emplace(r.Last, TEntry{this, 0, false});
  try {
    r.ByAddress.emplace(this, r.Last);
  } catch (...) {
    r.ByHandle.erase(r.Last);
    throw;
  }
  FHandle = r.Last;
}

void TSafeObject::Publish() const noexcept {
  TRegistry& r = Registry();
  std::unique_lock lock(r.Lock);
  auto it = r.ByHandle.find(FHandle);
  // A retired object stays unpublished.
  if (it == r.ByHandle.end() || it->second.Object != this) return;
  it->second.Published = true;
  FPublished.store(true, std::memory_order_release);
}

TSafeObject::~TSafeObject() {
  Retire();
}

void TSafeObject::Retire() noexcept {
  TRegistry& r = Registry();
  std::unique_lock lock(r.Lock);
  auto it = r.ByHandle.find(FHandle);
  if (it == r.ByHandle.end() || it->second.Object != this) return;
  r.ByHandle.erase(it);
  r.ByAddress.erase(this);
}

bool TSafeObject::IsValid(const TSafeObject* object) noexcept {
  if (object == nullptr) return false;
  TRegistry& r = Registry();
  std::shared_lock lock(r.Lock);
  return r.ByAddress.count(object) != 0;
}

bool TSafeObject::IsValidHandle(TSafeHandle handle) noexcept {
  std::shared_lock lock(RegistryLock());
  return LockedFind(handle, nullptr) != nullptr;
}

TSafeHandle TSafeObject::Owner() const noexcept {
  TRegistry& r = Registry();
  std::shared_lock lock(r.Lock);
  auto it = r.ByHandle.find(FHandle);
  return it != r.ByHandle.end() && it->second.Object == this ? it->second.Owner : 0;
}

void TSafeObject::SetOwner(TSafeHandle owner) noexcept {
  TRegistry& r = Registry();
  std::unique_lock lock(r.Lock);
  auto it = r.ByHandle.find(FHandle);
  if (it != r.ByHandle.end() && it->second.Object == this) it->second.Owner = owner;
}

TSafeObject* TSafeObject::LockedFind(TSafeHandle handle, TSafeHandle* owner) noexcept {
  const TRegistry& r = Registry();
  auto it = r.ByHandle.find(handle);
  if (it == r.ByHandle.end() || !it->second.Published) return nullptr;
  if (owner != nullptr) *owner = it->second.Owner;
  return it->second.Object;
}

}  // namespace peldan
