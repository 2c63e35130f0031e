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

// Message types: the first payload byte of a request to the instrument or of its reply.
enum MsgType : std::uint8_t {
    MSG_MODULE_FIRST = 0x01, // first module descriptor (request and reply)
    MSG_MODULE_NEXT = 0x02,  // next module descriptor
    MSG_CU_FIRST = 0x04,     // first unit descriptor of a module
    MSG_CU_NEXT = 0x05,      // next unit descriptor
    MSG_LOGOUT = 0x07,       // ends the link, no reply
    MSG_OPEN = 0x09,         // open a unit (on OpnIO)
    MSG_CLOSE = 0x0A,        // close a unit's socket (on OpnIO)
    MSG_SOCKETS_OLD = 0x0B,  // open-socket list, older form
    MSG_ERROR = 0x0E,        // error reply: code, then the request repeated
    MSG_EVENT = 0x0F,        // event on EvtIO: 16-bit code, details
    MSG_HEARTBEAT = 0x10,    // controller heartbeat, answered with the same bytes
    MSG_SLAVE_FIRST = 0x12,  // first CAN-slave descriptor
    MSG_SLAVE_NEXT = 0x13,   // next CAN-slave descriptor
    MSG_SOCKETS = 0x17,      // open-socket list
};

// Codes of error replies that end a list rather than fail it.
constexpr int ERR_NO_SLAVE_LIST = 2; // also: only the older request form is known
constexpr int ERR_END_OF_UNITS = 6;
constexpr int ERR_END_OF_MODULES = 8;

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
