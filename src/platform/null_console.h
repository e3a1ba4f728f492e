// A console that shows nothing and has no keyboard: for programs and benchmarks
// that print their own results (vusk) or none at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace tolvara {

class NullConsole : public Console {
 public:
  void Write(std::string_view) override {}
  void SetReservedLines(int) override {}
  int ReservedLines() const override { return 0; }
  void WriteReserved(int, int, std::string_view) override {}
  void RestoreLayout() override {}
  void Clear() override {}
  std::optional<int> PollKey() override { return std::nullopt; }
  std::optional<std::string> ReadLine() override { return std::nullopt; }
  bool HasKeyboard() const override { return false; }
};

}  // namespace tolvara
