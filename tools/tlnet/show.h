// Printing the net definition files readably (tlnet show).
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>

namespace tolvara::tlnet {

// Each returns false when the image is not a whole file of its kind (the reason
// is printed). Texts are printed as UTF-8.
bool ShowNetAll(std::span<const std::uint8_t> image, std::ostream& out);
bool ShowNetGrp(std::span<const std::uint8_t> image, std::ostream& out);
bool ShowBoxGrp(std::span<const std::uint8_t> image, std::ostream& out);

}  // namespace tolvara::tlnet
