#pragma once
// A process-wide service installed for one scope: the setter hands back the service it
// replaces, and that one is put back when the scope ends.

namespace tessary {

template <class TService, TService* (*Install)(TService*)>
class TServiceScope {
 public:
  explicit TServiceScope(TService& service) : previous_(Install(&service)) {}
  ~TServiceScope() { Install(previous_); }
  TServiceScope(const TServiceScope&) = delete;
  TServiceScope& operator=(const TServiceScope&) = delete;

 private:
  TService* previous_;
};

}  // namespace tessary
