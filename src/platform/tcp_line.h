// TCP sockets as the telephone line of the virtual modem (modem/vmodem.h).
//
// Small non-blocking helpers over one connection or one listening socket. Every
// descriptor is close-on-exec; a connected socket itself stays in blocking mode
// (the helpers pass MSG_DONTWAIT per call), so a child program that inherits it as
// its standard input and output sees an ordinary blocking line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvara::tcp {

// The call set-up between two virtual modems (docs/vmodem.md). A dialling modem
// sends kCallRequest as soon as its connection is made and reports CONNECT only
// when kCallAnswer (or any other first byte) comes back; the answering modem
// sends kCallAnswer when it answers a caller that sent kCallRequest. The NUL in
// front keeps both apart from anything a plain TCP program sends first.
inline constexpr std::string_view kCallRequest{"\0VMODEM CALL\r", 13};
inline constexpr std::string_view kCallAnswer{"\0VMODEM ANSWER\r", 15};

// Opens a socket listening on exactly host:port (no wildcard unless the host
// is one: "0.0.0.0" all IPv4 addresses, "::" all IPv6 and IPv4 ones). Returns
// the descriptor, or -1 with the reason in *error. `backlog` connections may
// wait to be accepted.
int Listen(const std::string& host, std::uint16_t port, std::string* error, int backlog = 16);

// A waiting incoming connection, or -1 when none is waiting.
int Accept(int listen_fd);

enum class ConnectState { kPending, kConnected, kRefused, kUnreachable };

// Starts a connection to host:port (a name, an IPv4 or an IPv6 address). Returns
// the descriptor (or -1 when the host cannot be resolved or no socket is
// available, the reason then in *why); *state tells how it stands.
int StartConnect(const std::string& host, std::uint16_t port, ConnectState* state,
                 std::string* why = nullptr);

// The numeric address of the far end of a connected socket ("192.0.2.7",
// "2001:db8::7"; an IPv4 caller of an IPv6 socket in its IPv4 form).
std::string PeerAddress(int fd);

// How a started connection stands now.
ConnectState CheckConnect(int fd);

// What can be read: kData (at least one byte), kNothing (nothing yet), kClosed
// (the far end has hung up or the connection failed, and nothing is left).
enum class ReadState { kData, kNothing, kClosed };
ReadState Peek(int fd);

// Reads one byte that Peek() announced. False when the connection is gone.
bool ReadByte(int fd, std::uint8_t* b);

// Reads (or with `peek` only looks at) up to `size` bytes that have arrived,
// without waiting. The number of bytes, 0 when nothing is there yet, -1 when
// the far end has hung up (and nothing is left) or the connection failed.
long Receive(int fd, std::uint8_t* buf, std::size_t size, bool peek);

// Reads and drops whatever has arrived. False when the far end has hung up.
bool Discard(int fd);

// Sends what the socket takes without waiting. Returns the number of bytes
// taken, or -1 when the connection is gone.
long SendSome(int fd, const std::uint8_t* data, std::size_t size);

// Waits up to `ms` milliseconds until the socket can take more output.
bool WaitWritable(int fd, int ms);
// Waits up to `ms` milliseconds until something can be read (or the far end left).
bool WaitReadable(int fd, int ms);

void Close(int fd);
// Sends the end of the stream (the far end reads to its end) but keeps reading.
void EndSending(int fd);
// Closes with a reset, so the far end learns at once that the call is refused.
void Reject(int fd);

// True when `fd` is an open, connected stream socket (an inherited line).
bool IsConnectedStream(int fd);

// The descriptor named by the environment variable `name` (a decimal number),
// removed from the environment so child programs do not see it; -1 when unset.
int TakeDescriptorFromEnvironment(const char* name);

}  // namespace tolvara::tcp
