/*
 * Fills message templates and throws the result as EDatabaseError. DatabaseErrorFmt formats first
 * and then hands over to DatabaseError, which adds the component's name.
 */
#include "engine/components/Messages.h"

#include "engine/components/Component.h"
#include "engine/storage/EngineErrors.h"

namespace peldan {

std::string FormatMessage(std::string_view Format, std::initializer_list<std::string_view> Args) {
  std::string Out;
  Out.reserve(Format.size() + 32);
  auto Arg = Args.begin();
  for (size_t I = 0; I < Format.size(); ++I) {
    char C = Format[I];
    if (C == '%' && I + 1 < Format.size()) {
      char N = Format[I + 1];
      if (N == '%') {
        Out += '%';
        ++I;
        continue;
      }
      if (N == 's' || N == 'd' || N == 'u') {
        // The letter after the percent sign does not matter, as arguments arrive as text. A
        // placeholder without an argument vanishes, and surplus arguments are ignored.
        if (Arg != Args.end()) Out += *Arg++;
        ++I;
        continue;
      }
    }
    // An unknown pair such as "%x" and a percent sign at the very end are copied as they stand.
    Out += C;
  }
  return Out;
}

void DatabaseError(std::string_view Message, const TComponent* Component) {
  if (Component && !Component->Name().empty())
    throw EDatabaseError(Component->Name() + ": " + std::string(Message));
  throw EDatabaseError(std::string(Message));
}

void DatabaseErrorFmt(std::string_view Format, std::initializer_list<std::string_view> Args,
                      const TComponent* Component) {
  DatabaseError(FormatMessage(Format, Args), Component);
}

}  // namespace peldan
