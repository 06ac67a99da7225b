/*
 * Encodes and decodes the simulated server's message bodies, decodes its request bodies, puts a
 * type-and-length header in front of a body, and converts bytes to and from hex. Multi-byte
 * integers are written big-endian through put_u8 to put_u32, except field ids, and Reader reads
 * them back the same way. Reader latches failure: after one short read, every later get returns
 * zero or empty. The decoders therefore read straight through, check ok once at the end, and write
 * *out only when every byte was consumed.
 */
#include "peers/sim_wire.h"

namespace vorn_sim {

namespace {

void put_u8(std::string& o, unsigned v) {
    o.push_back(static_cast<char>(v & 0xFF));
}
void put_u16(std::string& o, unsigned v) {
    put_u8(o, v >> 8);
    put_u8(o, v);
}
void put_u32(std::string& o, uint32_t v) {
    put_u16(o, v >> 16);
    put_u16(o, v & 0xFFFF);
}
void put_str16(std::string& o, const std::string& s) {
    put_u16(o, static_cast<unsigned>(s.size()));
    o += s;
}

// Bounded reader: every get fails once the input is short.
struct Reader {
    const std::string& s;
    size_t at = 0;
    bool ok = true;

    bool need(size_t n) {
        // The subtraction cannot wrap, because at only moves past bytes that need has granted and
        // so never exceeds s.size(). Once ok is false it stays false.
        if (!ok || s.size() - at < n) ok = false;
        return ok;
    }
    uint32_t get(size_t width) {
        if (!need(width)) return 0;
        uint32_t v = 0;
        // Big-endian accumulation: the bytes 01 02 read with width 2 give 258.
        for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
        at += width;
        return v;
    }
    std::string bytes(size_t n) {
        if (!need(n)) return std::string();
        std::string r = s.substr(at, n);
        at += n;
        return r;
    }
    // A length-prefixed string: width bytes of length, then that many bytes. A failed length read
    // yields 0, and with ok already false this gives an empty string.
    std::string str(size_t width) { return bytes(get(width)); }
};

} // namespace

// Returns the first value stored under id, or nullptr when no field has it. The pointer stays
// valid only while fields is unchanged.
const std::string* SimMsg::field(int id) const {
    for (const auto& f : fields)
        if (f.first == id) return &f.second;
    return nullptr;
}

std::string encode_msg(const SimMsg& m) {
    // The error, stale and permissions bits are recomputed from the members that carry their
    // texts, so the written flags always match the optional sections that follow. Other bits pass
    // through: flags 32|128 with error 0 writes 32.
    uint8_t flags = m.flags & ~(FLAG_ERROR | FLAG_STALE | FLAG_PERMISSIONS);
    if (m.error != 0) flags |= FLAG_ERROR;
    if (m.stale) flags |= FLAG_STALE;
    if (m.has_permissions) flags |= FLAG_PERMISSIONS;
    std::string o;
    put_u32(o, static_cast<uint32_t>(m.tag));
    put_u8(o, flags);
    // A fixed byte that decode_msg reads and ignores.
    put_u8(o, 0x66);
    put_str16(o, m.key);
    if (m.error != 0) {
        put_u16(o, static_cast<uint16_t>(m.error));
        put_str16(o, m.error_text);
    }
    if (m.stale) put_str16(o, m.stale_reason);
    if (m.has_permissions) put_str16(o, m.permissions);
    // The field block is built separately so that its length D can be written in front of it.
    std::string data;
    put_u8(data, static_cast<unsigned>(m.fields.size()));
    for (const auto& f : m.fields) {
        put_u8(data, static_cast<unsigned>(f.first) & 0xFF); // ids travel little-endian
        put_u8(data, static_cast<unsigned>(f.first) >> 8);
    }
    for (const auto& f : m.fields) {
        put_u8(data, static_cast<unsigned>(f.second.size()));
        data += f.second.substr(0, 255);
    }
    // D counts the count byte, the ids and the values, but not itself. One field 22 holding "1"
    // gives 01 16 00 01 31, so D is 5.
    put_u16(o, static_cast<unsigned>(data.size()));
    return o + data;
}

bool decode_msg(const std::string& body, SimMsg* out) {
    Reader r{body};
    SimMsg m;
    m.tag = static_cast<int32_t>(r.get(4));
    m.flags = static_cast<uint8_t>(r.get(1));
    // The fixed byte is skipped without checking its value.
    r.get(1);
    m.key = r.str(2);
    if (m.flags & FLAG_ERROR) {
        m.error = static_cast<int16_t>(r.get(2));
        m.error_text = r.str(2);
    }
    if (m.flags & FLAG_STALE) {
        m.stale = true;
        m.stale_reason = r.str(2);
    }
    if (m.flags & FLAG_PERMISSIONS) {
        m.has_permissions = true;
        m.permissions = r.str(2);
    }
    const size_t d = r.get(2);
    // Where the field block must end if D is right; this is checked after the fields are read.
    const size_t end = r.at + d;
    const size_t n = r.get(1);
    std::vector<int> ids;
    // All ids come first and then the values in the same order, so the ids are kept until their
    // values arrive.
    for (size_t i = 0; i < n; ++i) {
        const unsigned lo = r.get(1);
        ids.push_back(static_cast<int>(lo | (r.get(1) << 8)));
    }
    for (size_t i = 0; i < n; ++i) m.fields.emplace_back(ids[i], r.str(1));
    // Fails on a short body, on a D that disagrees with the field block, or on trailing bytes; out
    // is left untouched in each case.
    if (!r.ok || r.at != end || r.at != body.size()) return false;
    *out = m;
    return true;
}

bool decode_request(char wire_type, const std::string& body, SimRequest* out) {
    Reader r{body};
    SimRequest q;
    q.wire_type = wire_type;
    if (wire_type == 'V') {
        const int32_t count = static_cast<int32_t>(r.get(4));
        // Rejects a zero or negative count, and any count larger than the body, which could not
        // hold that many 4-byte tags. This bounds the loop before the reader's own checks apply.
        if (count <= 0 || static_cast<size_t>(count) > body.size()) return false;
        for (int32_t i = 0; i < count; ++i) q.tags.push_back(static_cast<int32_t>(r.get(4)));
    } else {
        q.tag = static_cast<int32_t>(r.get(4));
    }
    q.type = static_cast<uint8_t>(r.get(1));
    q.symbol_type = static_cast<uint8_t>(r.get(1));
    q.service = r.str(2);
    // The extended form carries the key with a 4-byte length; every other string has a 2-byte
    // length.
    q.key = r.str(wire_type == 'V' ? 4 : 2);
    q.options = r.str(2);
    q.auth_token = r.str(2);
    if (!r.ok || r.at != body.size()) return false;
    *out = q;
    return true;
}

std::string frame_message(char type, const std::string& body) {
    std::string o;
    // The length fills the low three bytes of the big-endian word, and the type then overwrites
    // its top byte. A 5-byte 'Q' body gets the header 'Q' 00 00 05.
    put_u32(o, static_cast<uint32_t>(body.size() & 0xFFFFFF));
    o[0] = type;
    // 'V' carries the extra word 1 before the body; the body handed to decode_request excludes
    // that word.
    if (type == 'V') put_u32(o, 1);
    return o + body;
}

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string o;
    for (unsigned char c : bytes) {
        o.push_back(digits[c >> 4]);
        o.push_back(digits[c & 15]);
    }
    return o;
}

bool from_hex(const std::string& hex, std::string* bytes) {
    auto val = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // An odd number of digits is read as if led by a zero: "ABC" becomes 0A BC.
    std::string h = hex.size() % 2 ? "0" + hex : hex;
    std::string o;
    for (size_t i = 0; i < h.size(); i += 2) {
        const int a = val(h[i]), b = val(h[i + 1]);
        // On a bad digit the function returns false and leaves *bytes untouched.
        if (a < 0 || b < 0) return false;
        o.push_back(static_cast<char>(a * 16 + b));
    }
    *bytes = o;
    return true;
}

} // namespace vorn_sim
