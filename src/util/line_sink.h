// Where a module writes its lines without knowing the log device: one line per
// call, without a line end.
#pragma once

#include <functional>
#include <string_view>

namespace tolvara {

using LineSink = std::function<void(std::string_view)>;

}  // namespace tolvara
