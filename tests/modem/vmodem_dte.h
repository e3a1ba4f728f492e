// The computer's side of a virtual modem in the tests: AT commands in, what the
// modem reports out.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "modem/vmodem.h"

namespace tolvara {

inline std::string Addr(int port) { return "127.0.0.1:" + std::to_string(port); }

// A virtual modem listening on `address` ("" none) that dials through `book`.
inline VModemOptions LineOptions(const std::string& address, const PhoneBook* book) {
  VModemOptions o;
  o.listen_address = address;
  o.phone_book = book;
  return o;
}

// The computer's side of a virtual modem.
class Dte {
 public:
  Dte(Clock& clock, const std::string& address, const PhoneBook* book)
      : Dte(clock, LineOptions(address, book)) {}
  Dte(Clock& clock, VModemOptions options) : modem(clock, std::move(options)) {
    std::string error;
    EXPECT_TRUE(modem.Init(&error)) << error;
  }
  void Send(const std::string& s) {
    for (char c : s) modem.SendByte(static_cast<std::uint8_t>(c));
  }
  // Reads until `text` has arrived (or about two seconds have passed).
  std::string ReadUntil(const std::string& text) {
    for (int i = 0; i < 400 && got.find(text) == std::string::npos; ++i) {
      if (modem.Status().data_ready) {
        got += static_cast<char>(modem.ReceiveByte());
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::string all;
    all.swap(got);
    return all;
  }
  // Takes what the modem has for the computer now, without waiting.
  void Drain() {
    while (modem.Status().data_ready) got += static_cast<char>(modem.ReceiveByte());
  }
  std::string ReadBytes(std::size_t n) {
    std::string out;
    for (int i = 0; i < 400 && out.size() < n;) {
      if (modem.Status().data_ready) {
        out += static_cast<char>(modem.ReceiveByte());
      } else {
        ++i;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return out;
  }
  VModem modem;
  std::string got;
};

}  // namespace tolvara
