// The program's version: the text shown in the banner and the log, the two bytes
// that travel in the connection handshake and the statistics record, and the
// identification text printed by the fatal error report.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolvara {

inline constexpr const char* kVersionText = "2.60";
inline constexpr const char* kVersionDate = "04.01.98";
inline constexpr const char* kUnitsVersionText = "7.95k";  // the shared support units

// VersionBytes: the digit before the point and the two after it, as numbers.
inline constexpr std::array<std::uint8_t, 2> kVersionBytes = {2, 60};

// ProgramIdText (at most 40 characters): "Tolvara (R) 2.60 vom 04.01.98".
inline std::string ProgramIdText() {
  return std::string("Tolvara (R) ") + kVersionText + " vom " + kVersionDate;
}

}  // namespace tolvara
