#pragma once
// The four application tables: their fields, their primary indexes and how they are created.
// Every place that creates one of them takes its definition from here.
#include <string_view>

namespace peldan {
class TPELDANTable;
}

namespace tessary {

// Table names as the database folder holds them (data file name without ".dat").
inline constexpr std::string_view kSinseiT13 = "SinseiT13";  // cases
inline constexpr std::string_view kSinseiT32 = "SinseiT32";  // history rows
inline constexpr std::string_view kCSConM = "CSConM";        // machines sharing the folder
inline constexpr std::string_view kOpcfg = "Opcfg";          // the shared settings row

// Each replaces the table component's field and index definitions by the table's own.
void DefineSinseiT13(peldan::TPELDANTable& Table);
void DefineSinseiT32(peldan::TPELDANTable& Table);
void DefineCSConM(peldan::TPELDANTable& Table);
void DefineOpcfg(peldan::TPELDANTable& Table);

// The definition of one of the four by its name (ASCII case ignored); null for any other.
using TDefineTable = void (*)(peldan::TPELDANTable&);
TDefineTable DefinitionOf(std::string_view Table);

// Creates the table from the component's definitions with the settings every application
// table has: locale 0, user version 1.0, no encryption, password or description, index pages of
// 4096 bytes, BLOB blocks of 512 bytes, no auto-increment value and no text index.
void CreateApplicationTable(peldan::TPELDANTable& Table);

}  // namespace tessary
