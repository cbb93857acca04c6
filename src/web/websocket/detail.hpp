#pragma once

// The pieces of the WebSocket upgrade and frame writer that are tested on
// their own. Private to web/websocket.cpp and its tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web {

class Request;

namespace ws {

// True when the header line, a comma-separated list of tokens, holds `token`
// (ASCII case ignored). A token followed by anything but a comma or the end
// of the line, or an empty token, ends the search in that line.
bool lineHasToken(std::string_view line, std::string_view token);

// lineHasToken over every field of that name.
bool headerHasToken(const Request& request, std::string_view name, std::string_view token);

// Accepts a request without Origin, or one whose Origin names the Host.
bool sameOriginCheck(const Request& request);

// Base64 of the SHA-1 of the key and the protocol's GUID.
std::string acceptValue(std::string_view key);

enum class Opcode : std::uint8_t { continuation = 0x0, text = 0x1 };

inline constexpr std::size_t maxFramePayload = 1024;
inline constexpr std::size_t maxFrameHeader = 10;

using FrameHeader = std::array<unsigned char, maxFrameHeader>;

// Writes an unmasked header with zero RSV bits and the shortest length form;
// returns the number of bytes used.
std::size_t encodeFrameHeader(FrameHeader& out, bool fin, Opcode opcode, std::uint64_t length);

}  // namespace ws
}  // namespace web
