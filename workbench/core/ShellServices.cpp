#include "workbench/core/ShellServices.h"

namespace tessary {

std::string RegKey = "Software/Tessary/2";
bool UseWesternDates = false;

}  // namespace tessary
