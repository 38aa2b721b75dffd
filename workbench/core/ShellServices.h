#pragma once
// What the workbench reads of the application shell, as plain globals until the shell provides
// them. The shell and the wizard set these; the grids and date texts read them.
#include <cstdint>
#include <string>

namespace tessary {

// Registry key of the running major version (settings path for SEIREKI and INPUT).
extern std::string RegKey;

// Western (true) or era (false) dates everywhere in the workbench; set by the wizard from SEIREKI.
extern bool UseWesternDates;

// First key part of every case.
constexpr int32_t CaseCode = 9999;

// The case record handed to the wizard; the workbench reads only the case number (key part SEQ).
struct T_SAIKEN_DATA_REC_NINI {
  int32_t Seq = 0;
};

}  // namespace tessary
