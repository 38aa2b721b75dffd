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

// The case record held by the case list and handed to the wizard; the program reads only the case
// number (key part SEQ) and the current balance, and carries the other fields unchanged.
struct T_SAIKEN_DATA_REC_NINI {
  T_SAIKEN_DATA_REC_NINI() = default;
  explicit T_SAIKEN_DATA_REC_NINI(int32_t CaseNumber) : Seq(CaseNumber) {}

  int32_t Seq = 0;
  int32_t Numbers1[5] = {};
  std::string Texts[16];
  std::string MoreTexts[2];
  uint8_t Flags[3] = {};
  int32_t Numbers2[20] = {};
  int64_t Numbers3[7] = {};
  int32_t Numbers4[2] = {};
  uint8_t Data[16] = {};
  std::string Text;
  int32_t Balances[6] = {};  // the fourth is the case's current balance
  int32_t Pairs[6][2] = {};
  int32_t Number5 = 0;
  int32_t Numbers6[2] = {};

  int32_t& CurrentBalance() { return Balances[3]; }
  int32_t CurrentBalance() const { return Balances[3]; }
};

}  // namespace tessary
