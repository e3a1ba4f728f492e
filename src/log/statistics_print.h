// The statistics files in readable form, for the sysop's tools (vusk stats).
// Every byte is read through the bounded decoders, so a damaged or cut-off file
// is printed up to the damage and the damage is named.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvara {

enum class StatsFileKind { kUnknown, kMessages, kGroups, kNight };

// The kind of a statistics file from its name ("TL-MSG.DAT", "tl-gru.dat", a
// path ending in one of them); kUnknown for any other name.
StatsFileKind StatsFileKindOf(std::string_view path);

// Names a box number for the printout; may be empty (numbers only).
using StatsBoxName = std::function<std::string(std::uint8_t box)>;

// The readable lines (CP437) of a statistics file's contents.
std::vector<std::string> PrintMessageStatsFile(std::span<const std::uint8_t> data,
                                               const StatsBoxName& box_name = {});
std::vector<std::string> PrintGroupStatsFile(std::span<const std::uint8_t> data);
std::vector<std::string> PrintNightStatsFile(std::span<const std::uint8_t> data,
                                             const StatsBoxName& box_name = {});
std::vector<std::string> PrintStatsFile(StatsFileKind kind, std::span<const std::uint8_t> data,
                                        const StatsBoxName& box_name = {});

// The version bytes as text: 2 and 60 give "2.60".
std::string VersionBytesText(std::string_view bytes);

}  // namespace tolvara
