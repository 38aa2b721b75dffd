/*
 * Copies one option set over another, leaving a self-copy untouched.
 */
#include "app/backup/ArchiverOptions.h"

namespace tessary {

void TArchiverOptions::AssignTo(TArchiverOptions& target) const {
  if (&target != this) target = *this;
}

}  // namespace tessary
