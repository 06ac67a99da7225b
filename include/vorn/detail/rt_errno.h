#pragma once

namespace ZBV {

// Result code of the consumer, data-model and facade operations, and the
// error code of a control message ("DISCONNECTED" passes on what failed).
// One int carries values of several layers; the ranges tell them apart:
//   0            success
//   > 0          a system error number (errno) of the socket layer, e.g. 110
//                (SYS_ERROR_ETIMEDOUT) for the connection's time-outs, 32 for
//                a server that closed the line
//   -2 .. -6     a zlib result of the server stream's inflate
//                (Z_STREAM_ERROR .. Z_VERSION_ERROR)
//   -1           zlib's Z_ERRNO, and the "failed, errno was 0" of the socket
//                layer; no operation returns it as a count or sentinel
//   -51 .. -64   the named RT_E_* values below; RT_E_START and RT_E_END only
//                bound the range, there is no table of texts
// A control message from the server may carry any 16-bit value: hence the
// fixed underlying type.
enum rt_errno : int {
    RT_NO_ERROR = 0,
    RT_E_START = -50,
    RT_E_UNKNOWN = -51,
    RT_E_NO_SERV = -52,
    RT_E_NOT_FOUND = -53,
    RT_E_RENAME = -54,
    RT_E_TIMEDOUT = -55, // never returned: time-outs are SYS_ERROR_ETIMEDOUT (110)
    RT_E_EXISTS = -56,
    RT_E_LIMIT = -57,
    RT_E_PROTOCOL = -58,
    RT_E_INVAL = -59,
    RT_E_RESOURCE = -60,
    RT_E_NO_CONN = -61,
    RT_E_VERSION = -62,
    RT_E_SHUTDOWN = -63,
    RT_E_ACCESS = -64,
    RT_E_END = -65
};

// Where a lower layer's int result (0, a system error number, a zlib result
// or an RT_E_* value, as above) becomes an rt_errno: the value is kept.
inline rt_errno to_rt_errno(int result) {
    return static_cast<rt_errno>(result);
}

} // namespace ZBV
