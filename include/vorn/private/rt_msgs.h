#pragma once

namespace ZBV {

// Type byte of one protocol message inside the chunk stream.
enum RT_MSGS {
    RT_CTRL_MSG = 67,   // 'C' line control
    RT_REQ_MSG = 81,    // 'Q' plain request
    RT_RESP_MSG = 82,   // 'R' response or update
    RT_REQ_EXT_MSG = 86 // 'V' extended request (followed by a 32-bit word 1)
};

// Login scheme, carried in the tag of the login request.
enum WIRE_PROTOCOL_VERSION {
    AUTH_DH = 2,
    AUTH_TAVIK = 3,
    AUTH_OTP = 4 // defined, never sent
};

} // namespace ZBV
