// Link frames: 16-bit big-endian length of the whole frame, 16-bit big-endian socket, payload.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tarvo::link {

using TFrame = std::vector<std::uint8_t>;
using PFrame = std::unique_ptr<TFrame>;

constexpr int FRAME_HEADER = 4;
constexpr int LINK_BUFFER_SIZE = 4500;  // receive and send buffers, and the largest received frame
constexpr int SOCKET_NONE = 0xFFFD;     // a unit without socket; also marks completion records
constexpr int SOCKET_CONTROL = 0xFFFF;  // redcard and trigger messages
constexpr int SOCKET_MAX_UNIT = 0xFFFC; // highest socket a unit can have

inline int Get16(const std::uint8_t* p) {
    return (p[0] << 8) | p[1];
}
inline void Put16(std::uint8_t* p, int value) {
    p[0] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    p[1] = static_cast<std::uint8_t>(value & 0xFF);
}
inline int FrameLength(const TFrame& f) {
    return f.size() >= 2 ? Get16(f.data()) : 0;
}
inline int FrameSocket(const TFrame& f) {
    return f.size() >= 4 ? Get16(f.data() + 2) : -1;
}

// A frame with header for payload.
inline PFrame MakeFrame(int socket, const std::uint8_t* payload, int length) {
    auto f = std::make_unique<TFrame>(static_cast<size_t>(length) + FRAME_HEADER);
    Put16(f->data(), length + FRAME_HEADER);
    Put16(f->data() + 2, socket);
    for (int i = 0; i < length; ++i) {
        (*f)[static_cast<size_t>(i) + FRAME_HEADER] = payload[i];
    }
    return f;
}

} // namespace tarvo::link
