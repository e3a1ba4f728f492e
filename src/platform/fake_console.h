// A console for tests: records everything written (CP437), the reserved lines,
// and serves queued key presses and input lines.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "platform/console.h"

namespace tolvara {

class FakeConsole : public Console {
 public:
  void Write(std::string_view cp437) override { text_ += cp437; }
  void SetReservedLines(int count) override { reserved_ = count; }
  int ReservedLines() const override { return reserved_; }
  // Columns count from 1: the line is padded with blanks up to the end of the new text, then
  // overwritten there; column 3 and "ab" on an unwritten line gives "  ab".
  void WriteReserved(int line, int column, std::string_view cp437) override {
    std::string& l = lines_[line];
    if (l.size() < static_cast<std::size_t>(column - 1 + cp437.size()))
      l.resize(column - 1 + cp437.size(), ' ');
    l.replace(column - 1, cp437.size(), cp437);
  }
  // Every reserved line written so far is dropped, but the reserved count stays; restores() lets a
  // test see how often the layout came back.
  void RestoreLayout() override {
    lines_.clear();
    ++restores_;
  }
  void Clear() override {}
  std::optional<int> PollKey() override {
    if (keys_.empty()) return std::nullopt;
    int k = keys_.front();
    keys_.pop_front();
    return k;
  }
  // Lines come out in the order PushLine queued them; nullopt once the queue is empty.
  std::optional<std::string> ReadLine() override {
    if (input_.empty()) return std::nullopt;
    std::string s = input_.front();
    input_.pop_front();
    return s;
  }
  bool HasKeyboard() const override { return keyboard_; }
  bool PlainOutput() const override { return plain_; }

  // Test controls.
  const std::string& text() const { return text_; }
  void ClearText() { text_.clear(); }
  // Empty for a line never written or dropped by RestoreLayout.
  std::string reserved_line(int line) const {
    auto it = lines_.find(line);
    return it == lines_.end() ? std::string() : it->second;
  }
  int restores() const { return restores_; }
  // Queuing a key or a line also turns HasKeyboard on, so input alone is enough for code that
  // checks for a keyboard first.
  void PushKey(int key) { keys_.push_back(key); keyboard_ = true; }
  void PushLine(std::string line) { input_.push_back(std::move(line)); keyboard_ = true; }
  void SetKeyboard(bool on) { keyboard_ = on; }
  void SetPlainOutput(bool on) { plain_ = on; }

 private:
  std::string text_;
  int reserved_ = 0;
  std::map<int, std::string> lines_;
  int restores_ = 0;
  std::deque<int> keys_;
  std::deque<std::string> input_;
  bool keyboard_ = false;
  bool plain_ = false;
};

}  // namespace tolvara
