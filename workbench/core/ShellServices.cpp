#include "workbench/core/ShellServices.h"

namespace tessary {

// The shell derives it from the running major version at start-up.
std::string RegKey = "Software\\korv\\Tessary_2";
bool UseWesternDates = false;

}  // namespace tessary
