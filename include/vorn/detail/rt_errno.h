#pragma once

namespace ZBV {

// Result code of the consumer, data-model and facade operations.
// RT_E_START and RT_E_END only bound the range; there is no table of texts.
// Fixed underlying type: codes from the wire may hold any 16-bit value.
enum rt_errno : int {
    RT_NO_ERROR    = 0,
    RT_E_START     = -50,
    RT_E_UNKNOWN   = -51,
    RT_E_NO_SERV   = -52,
    RT_E_NOT_FOUND = -53,
    RT_E_RENAME    = -54,
    RT_E_TIMEDOUT  = -55,
    RT_E_EXISTS    = -56,
    RT_E_LIMIT     = -57,
    RT_E_PROTOCOL  = -58,
    RT_E_INVAL     = -59,
    RT_E_RESOURCE  = -60,
    RT_E_NO_CONN   = -61,
    RT_E_VERSION   = -62,
    RT_E_SHUTDOWN  = -63,
    RT_E_ACCESS    = -64,
    RT_E_END       = -65
};

} // namespace ZBV
