/*
 * Keeps one process-wide factory pointer, null until set, atomic so that threads can share it
 * unlocked.
 */
#include "engine/expr/ExpressionQuery.h"

#include <atomic>

namespace peldan {

namespace {
std::atomic<TSubQueryFactory> SubQueryFactory{nullptr};
}  // namespace

void SetSubQueryFactory(TSubQueryFactory Factory) {
  SubQueryFactory.store(Factory);
}

TSubQueryFactory GetSubQueryFactory() {
  return SubQueryFactory.load();
}

}  // namespace peldan
