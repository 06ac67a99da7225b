// The server wire's read side on byte strings alone: no socket, no
// connection. Each row is what the server sent and what the reader gives
// back, item by item; every row must read the same fed at once and fed one
// byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/md_server_peer.h"
#include "support/log_capture.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/detail/rt_errno.h"
#include "vorn/private/WireReader.h"

using namespace ZBV;
using vorn_test::control_body;
using vorn_test::PeerEncoder;
using vorn_test::response_body;

namespace {

// SESSION skips unknown message types and HANDSHAKE fails on them. In HANDSHAKE mode drain also
// decodes into a caller-supplied RT_Message instead of item.message.
const WireReader::UnknownType SESSION = WireReader::SKIP_UNKNOWN;
const WireReader::UnknownType HANDSHAKE = WireReader::REJECT_UNKNOWN;

// One 'R' message carrying the given tag. drain prints it as "R<tag>".
std::string R(int tag) {
    return PeerEncoder::message('R', response_body(tag, "K", {{22, "1"}}));
}
// A message of about 50 KiB (200 fields of 250 bytes) that deflates to little.
std::string big_R(int tag) {
    std::vector<std::pair<int, std::string>> fields;
    for (int fid = 1; fid <= 200; ++fid) fields.emplace_back(fid, std::string(250, 'x'));
    return PeerEncoder::message('R', response_body(tag, "K", fields));
}
// A 'C' line-control message. A nonzero error also sets the reason text, and drain prints that
// error after "reconnect:".
std::string C(const std::string& key, int16_t error = 0) {
    return PeerEncoder::message('C', control_body(key, error, error ? "why" : "", "u:h"));
}
// The rows pass a small max_payload, such as 5, to spread one message over many chunks.
std::string chunked(const std::string& stream, size_t max_payload = 2047) {
    return PeerEncoder::plain_chunks(stream, max_payload);
}
std::string deflated(const std::string& stream, size_t max_payload = 2047) {
    // A new encoder per call starts a new deflate stream, matching the fresh inflate state that
    // read_whole and read_bytewise set up.
    PeerEncoder enc;
    return enc.deflated_chunks(stream, max_payload);
}
// A chunk header with bits 12 to 15 set, which the reader ignores.
std::string high_bits_chunk(const std::string& payload) {
    std::string c = PeerEncoder::raw_chunk(payload, false);
    // Ors 0xF0 into the first header byte, which holds bits 8 to 15, so bits 12 to 15 get set.
    c[0] = static_cast<char>(c[0] | 0xF0);
    return c;
}

// The labels are the words used in the rows' expected strings. "?" covers a value outside the
// enum.
const char* action_name(LineAction a) {
    switch (a) {
    case LineAction::NONE:
        return "none";
    case LineAction::ANSWER_KEEPALIVE:
        return "ka";
    case LineAction::RECONNECT:
        return "reconnect";
    case LineAction::END_PROCESS:
        return "kill";
    }
    return "?";
}

// What the reader gives until it needs more input or fails, as text:
// "R<tag>" per message, the action per line-control item ("reconnect:<s>"),
// "err:<code>" for a failure. *failed is set once a call failed.
std::string drain(WireReader& reader, WireReader::UnknownType mode, bool* failed) {
    // Calls next until it reports NEED_MORE or an error.
    std::string out;
    for (;;) {
        WireItem item;
        RT_Message into;
        // Only HANDSHAKE passes a target message.
        const int e = reader.next(&item, mode, mode == HANDSHAKE ? &into : nullptr);
        if (e != 0) {
            *failed = true;
            // An error ends the text. *failed stops read_bytewise from feeding more, so a failing
            // row reads the same both ways.
            return out + "err:" + std::to_string(e) + " ";
        }
        if (item.kind == WireItem::NEED_MORE) return out;
        // A HANDSHAKE item must leave item.message null and fill into. A SESSION item must set
        // item.message.
        const RT_Message& m = item.message ? *item.message : into;
        EXPECT_TRUE(mode == HANDSHAKE ? !item.message : !!item.message);
        if (item.kind == WireItem::MESSAGE) {
            out += "R" + std::to_string(m.get_tag()) + " ";
        } else {
            out += action_name(item.action);
            if (item.action == LineAction::RECONNECT)
                out += ":" + std::to_string(static_cast<int>(m.get_error()));
            out += " ";
            // Every line-control item reports a nonzero size.
            EXPECT_GT(item.size, 0u);
        }
    }
}

std::string read_whole(const std::string& wire, WireReader::UnknownType mode) {
    WireReader reader;
    // restart_inflate must come before deflated input; without it next fails, as the last test
    // shows.
    reader.restart_inflate();
    reader.feed(wire.data(), wire.size());
    bool failed = false;
    return drain(reader, mode, &failed);
}

// Feeds one byte at a time and drains after each, so partial chunk headers, bodies and deflate
// output must carry over between calls.
std::string read_bytewise(const std::string& wire, WireReader::UnknownType mode) {
    WireReader reader;
    reader.restart_inflate();
    std::string out;
    bool failed = false;
    for (size_t i = 0; i < wire.size() && !failed; ++i) {
        reader.feed(&wire[i], 1);
        out += drain(reader, mode, &failed);
    }
    return out;
}

struct Row {
    const char* what;
    std::string wire;
    WireReader::UnknownType mode;
    const char* expected;
};

std::vector<Row> rows() {
    // An 'R' message whose three-byte body does not decode. Its row shows that the message before
    // it is still delivered and then the error ends reading.
    const std::string bad_body = PeerEncoder::message('R', std::string("\x01\x02\x03", 3));
    // A half chunk header or a lone sync-flush marker yields nothing and no error. Keys are
    // matched by prefix ("KA" answers a keep-alive). HANDSHAKE fails on a Q from its first four
    // bytes, before its body arrives.
    return {
        {"nothing", "", SESSION, ""},
        {"half a chunk header", std::string("\x00", 1), SESSION, ""},
        {"two messages in one chunk", chunked(R(1) + R(2)), SESSION, "R1 R2 "},
        {"one message over many chunks", chunked(R(7), 5), SESSION, "R7 "},
        {"chunk header bits 12 to 15 ignored", high_bits_chunk(R(3)), SESSION, "R3 "},
        {"deflated chunks", deflated(R(1) + R(2) + R(3), 16), SESSION, "R1 R2 R3 "},
        {"a sync-flush marker alone", deflated(""), SESSION, ""},
        {"one small chunk inflating past several steps", deflated(big_R(1) + big_R(2) + R(3)),
         SESSION, "R1 R2 R3 "},
        {"keep-alive request", chunked(C("KA_REQ")), SESSION, "ka "},
        {"a prefix of KA_REQ", chunked(C("KA")), SESSION, "ka "},
        {"keep-alive response is consumed", chunked(C("KA_RESP") + R(4)), SESSION, "R4 "},
        {"unknown key is consumed", chunked(C("KILLX") + R(4)), SESSION, "R4 "},
        {"reconnect in 5 s", chunked(R(1) + C("RECONNECT", 5) + R(2)), SESSION,
         "R1 reconnect:5 R2 "},
        {"kill", chunked(C("KILL", 7)), SESSION, "kill "},
        {"session skips a Q", chunked(PeerEncoder::message('Q', "abc") + R(1)), SESSION, "R1 "},
        {"session skips a V with its extra word", chunked(PeerEncoder::message('V', "abcd") + R(2)),
         SESSION, "R2 "},
        {"undecodable body after a good one", chunked(R(1) + bad_body + R(2)), SESSION,
         "R1 err:-58 "},
        {"corrupt deflated chunk", PeerEncoder::raw_chunk("not zlib", true), SESSION, "err:-3 "},
        {"handshake reads the init message", chunked(R(5)), HANDSHAKE, "R5 "},
        {"handshake consumes a keep-alive response", deflated(C("KA_RESP") + R(5)), HANDSHAKE,
         "R5 "},
        {"handshake answers a keep-alive", chunked(C("KA_REQ") + R(5)), HANDSHAKE, "ka R5 "},
        {"handshake rejects a Q", chunked(PeerEncoder::message('Q', "abc") + R(1)), HANDSHAKE,
         "err:-58 "},
        {"handshake rejects a type on its header alone",
         chunked(PeerEncoder::message('Q', "abc").substr(0, 4)), HANDSHAKE, "err:-58 "},
    };
}

TEST(WireReader, ReadsEachRowTheSameWholeOrByteByByte) {
    // Captures stderr so that the rows' warnings do not fill the test output.
    vorn_test::StderrCapture quiet;
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.expected, read_whole(row.wire, row.mode));
        EXPECT_EQ(row.expected, read_bytewise(row.wire, row.mode));
    }
}

// A key selects the keyword it is a prefix of, so "K" and "" choose ANSWER_KEEPALIVE over KA_RESP
// and KILL. "KA_RES" matches KA_RESP, which is NONE. A key longer than any keyword matches
// nothing.
TEST(WireReader, LineControlKeysMatchTheirKeywordsByPrefix) {
    vorn_test::StderrCapture quiet;
    const struct {
        const char* key;
        LineAction action;
    } keys[] = {
        {"KA_REQ", LineAction::ANSWER_KEEPALIVE},
        {"K", LineAction::ANSWER_KEEPALIVE},
        {"", LineAction::ANSWER_KEEPALIVE},
        {"KA_RESP", LineAction::NONE},
        {"KA_RES", LineAction::NONE},
        {"RECONNECT", LineAction::RECONNECT},
        {"RE", LineAction::RECONNECT},
        {"KILL", LineAction::END_PROCESS},
        {"KI", LineAction::END_PROCESS},
        {"KILLX", LineAction::NONE},
        {"KA_REQX", LineAction::NONE},
        {"RECONNECTX", LineAction::NONE},
    };
    for (const auto& k : keys) {
        SCOPED_TRACE(k.key);
        RT_Message msg;
        msg.set_key(k.key);
        EXPECT_EQ(k.action, line_control_action(msg));
    }
}

// Both modes log the unknown type Q. SESSION logs it as a warning and reads on; HANDSHAKE gives
// -58.
TEST(WireReader, UnknownTypeIsAWarningInTheSessionAndAnErrorInTheHandshake) {
    const std::string wire = chunked(PeerEncoder::message('Q', "abc"));
    {
        vorn_test::StderrCapture log;
        EXPECT_EQ("", read_whole(wire, SESSION));
        EXPECT_TRUE(log.has("WARN")) << log.text();
        EXPECT_TRUE(log.has("RT: Bad Protocol; Dropping Msg. mtype: Q\n")) << log.text();
    }
    {
        vorn_test::StderrCapture log;
        EXPECT_EQ("err:-58 ", read_whole(wire, HANDSHAKE));
        EXPECT_TRUE(log.has("RT: Bad Protocol, Closing connection.  Msg type: Q\n")) << log.text();
    }
}

// No restart_inflate is needed because the chunks are plain.
TEST(WireReader, KnowsWhenAWholeMessageWaitsAndHowMuchItHolds) {
    const std::string wire = chunked(R(1) + R(2));
    WireReader reader;
    // All but the last byte: buffered_bytes counts every byte fed, chunk headers included, and no
    // message is whole yet.
    reader.feed(wire.data(), wire.size() - 1);
    EXPECT_FALSE(reader.has_buffered_message());
    EXPECT_EQ(wire.size() - 1, reader.buffered_bytes());
    reader.feed(&wire[wire.size() - 1], 1);
    EXPECT_TRUE(reader.has_buffered_message());

    WireItem item;
    ASSERT_EQ(0, reader.next(&item, SESSION));
    ASSERT_EQ(WireItem::MESSAGE, item.kind);
    // Taking the first message leaves the second whole in the buffer.
    EXPECT_TRUE(reader.has_buffered_message()); // the second is still there
    ASSERT_EQ(0, reader.next(&item, SESSION));
    ASSERT_EQ(WireItem::MESSAGE, item.kind);
    EXPECT_EQ(2, item.message->get_tag());
    ASSERT_EQ(0, reader.next(&item, SESSION));
    EXPECT_EQ(WireItem::NEED_MORE, item.kind);
    EXPECT_FALSE(reader.has_buffered_message());
    // Once both messages are taken, nothing stays buffered.
    EXPECT_EQ(0u, reader.buffered_bytes());
}

// A deflated chunk without restart_inflate makes next return Z_STREAM_ERROR.
TEST(WireReader, DeflatedChunkWithoutAnInflateStateFails) {
    vorn_test::StderrCapture quiet;
    const std::string wire = deflated(R(1));
    WireReader reader; // no restart_inflate
    reader.feed(wire.data(), wire.size());
    WireItem item;
    EXPECT_EQ(Z_STREAM_ERROR, reader.next(&item, SESSION));
}

} // namespace
