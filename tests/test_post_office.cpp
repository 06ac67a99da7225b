// Post office: the datagram decoder, the source and address checks, one
// process posting to itself, and two processes (a child started with fork and
// exec) exchanging subject-addressed messages, replies and internal subjects;
// the log lines datagrams of another socket repeat.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/post_office_address.h"
#include "support/post_office_kit.h"
#include "vorn/Logger.h"
#include "vorn/PostOffice.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/PostOfficeMessage.h"
#include "vorn/sys/process.h"

using namespace ZBV;
using vorn_test::BusAddress;
using vorn_test::ChildProcess;
using vorn_test::Collector;
using vorn_test::Received;

namespace {

const std::string APP = "potest";

// Six strings behind 16-bit big-endian lengths, written here by hand.
std::string datagram(const std::vector<std::string>& fields) {
    // Each field is written as a two-byte length, high byte first, followed by its bytes: {"app"}
    // becomes 0x00 0x03 'a' 'p' 'p'. Only the low 16 bits of a size are kept, so the tests pass
    // fields shorter than 65536 bytes.
    std::string out;
    for (const std::string& f : fields) {
        out += static_cast<char>((f.size() >> 8) & 0xFF);
        out += static_cast<char>(f.size() & 0xFF);
        out += f;
    }
    return out;
}

std::string own_pid() {
    return std::to_string(sys_getpid());
}
// "pid:app" is the form that received messages carry in their from field, which the tests compare
// against this value.
std::string own_address() {
    return own_pid() + ":" + APP;
}

// A plain UDP socket that sends to the test's group on the loopback interface.
class RawSender {
public:
    RawSender() {
        // Multicast leaves through the loopback interface. A TTL of 0 keeps the datagrams on this
        // host, where the post office's socket in this process or in the peer receives them.
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
        const unsigned char ttl = 0;
        ::setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    }
    ~RawSender() { ::close(m_fd); }
    // The group and port are looked up on every send, so the sender follows the test's current bus
    // address. It returns true only when sendto accepted the whole datagram.
    bool send(const std::string& bytes) {
        const BusAddress a = vorn_test::private_bus_address();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(a.group);
        to.sin_port = htons(a.port);
        return ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(bytes.size());
    }

private:
    int m_fd = -1;
};

// Polls one socket for input. A timeout of 0 makes it a check that does not wait, and it returns
// true only when poll reports the socket ready.
bool readable(sys_socket_t sock, int timeout_ms) {
    pollfd p{sock, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

class PostOfficeTest : public ::testing::Test {
protected:
    // Runs before every test. It sets the application name and moves the listen address back to
    // the test bus only when another test left it elsewhere.
    void SetUp() override {
        ASSERT_EQ(0, PostOffice::set_application_name(APP));
        // Back to the program's own address after a test that moved it.
        const BusAddress a = vorn_test::private_bus_address();
        if (PostOffice::listen_mcast_ip != static_cast<int>(a.group) ||
            PostOffice::listen_port != a.port) {
            ASSERT_EQ(0, PostOffice::set_listen_address(a.group, a.port));
        }
    }
};

// Everything queued so far has been handled once this marker comes back.
void sync_with_self(Collector& marker, const std::string& token) {
    // An empty destination delivers to this process. The marker collector sees the token only
    // after every earlier datagram was handled, assuming they are handled in order. Each caller
    // passes its own token, so an older marker cannot end the wait early.
    ASSERT_EQ(0, PostOffice::post("", "TEST.MARK", token));
    ASSERT_TRUE(marker.wait_for([&](const std::vector<Received>& got) {
        return std::any_of(got.begin(), got.end(),
                           [&](const Received& r) { return r.body == token; });
    }));
}

} // namespace

// ---- the datagram alone

TEST(PostOfficeDatagram, DecodesOnlyWhatSixStringsFillExactly) {
    // Six fields of 3, 2, 3, 2, 4 and 4 bytes plus twelve length bytes, 30 bytes in all.
    const std::string six = datagram({"app", "12", "src", "34", "SUBJ", "body"});
    // The twelve length bytes of six empty fields plus this body add up to exactly MAX_SIZE.
    const std::string max_body(PostOfficeMessage::MAX_SIZE - 12, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    } cases[] = {
        {"six strings", six, true},
        {"six empty strings", std::string(12, '\0'), true},
        {"exactly the limit", datagram({"", "", "", "", "", max_body}), true},
        {"one byte over the limit", datagram({"", "", "", "", "", max_body + "x"}), false},
        {"a trailing byte", six + "z", false},
        {"a seventh string", six + datagram({"more"}), false},
        {"only five strings", datagram({"app", "12", "src", "34", "SUBJ"}), false},
        {"under the header size", std::string(11, '\0'), false},
        {"empty", std::string(), false},
        {"a length past the end", six.substr(0, six.size() - 1), false},
        {"first length claims everything", std::string("\xFF\xFF", 2) + std::string(20, 'a'),
         false},
        {"last length one too long",
         datagram({"a", "b", "c", "d", "e"}) + std::string("\x00\x05", 2) + "abcd", false},
    };
    for (const Case& c : cases) {
        PostOfficeMessage m;
        // Preset so that a refused decode can be checked for leaving the message unchanged.
        m.subject = "untouched";
        EXPECT_EQ(c.ok, m.decode(c.bytes.data(), c.bytes.size())) << c.name;
        if (!c.ok) {
            EXPECT_EQ("untouched", m.subject) << c.name << ": a refused datagram changes nothing";
        }
    }
    PostOfficeMessage m;
    ASSERT_TRUE(m.decode(six.data(), six.size()));
    EXPECT_EQ("app", m.dest_app);
    EXPECT_EQ("12", m.dest_pid);
    EXPECT_EQ("src", m.src_app);
    EXPECT_EQ("34", m.src_pid);
    EXPECT_EQ("SUBJ", m.subject);
    EXPECT_EQ("body", m.body);
}

TEST(PostOfficeDatagram, EncodesUpToTheLimitAndRefusesMore) {
    PostOfficeMessage m;
    m.dest_app = "app";
    m.dest_pid = "12";
    m.src_app = "src";
    m.src_pid = "34";
    m.subject = "SUBJ";
    m.body = "body";
    std::string out;
    ASSERT_TRUE(m.encode(&out));
    EXPECT_EQ(datagram({"app", "12", "src", "34", "SUBJ", "body"}), out);

    // 12 length bytes plus 3+2+3+2+4 = 14 bytes of other fields is 26, so this body makes the
    // encoded datagram exactly MAX_SIZE long.
    m.body.assign(PostOfficeMessage::MAX_SIZE - 26, 'b');
    ASSERT_TRUE(m.encode(&out));
    EXPECT_EQ(PostOfficeMessage::MAX_SIZE, out.size());
    m.body += 'b';
    // Preset to show that a refused encode leaves the output string as it was.
    out = "kept";
    EXPECT_FALSE(m.encode(&out));
    EXPECT_EQ("kept", out);
    // 70000 bytes would wrap a 16-bit length: refused, never cut.
    m.body.assign(70000, 'b');
    EXPECT_FALSE(m.encode(&out));
}

TEST(PostOfficeSource, OnlyLoopbackSendersAreTaken) {
    struct Case {
        const char* address;
        bool taken;
    } cases[] = {
        {"127.0.0.1", true},    {"127.0.0.0", true},        {"127.255.255.255", true},
        {"127.1.2.3", true},    {"126.255.255.255", false}, {"128.0.0.0", false},
        {"10.0.0.1", false},    {"192.168.1.7", false},     {"0.0.0.0", false},
        {"224.0.76.30", false}, {"255.255.255.255", false}, {"1.127.0.1", false},
    };
    for (const Case& c : cases) {
        in_addr a;
        ASSERT_EQ(1, ::inet_pton(AF_INET, c.address, &a)) << c.address;
        // inet_pton gives network byte order, and ntohl hands po_source_allowed the address in
        // host order.
        EXPECT_EQ(c.taken, po_source_allowed(ntohl(a.s_addr))) << c.address;
    }
}

// With pid "*", the app must be "*", start with '*', or equal the name "potest". A numeric pid
// decides by itself: 0x1F3 and 0763 both equal 499, and "499abc" matches on its leading digits.
// "x499" and "" match nothing, and pid 500 fails even though the app matches.
TEST(PostOfficeAddressing, DestinationOfADatagram) {
    struct Case {
        const char* dest_app;
        const char* dest_pid;
        bool here;
    } cases[] = {
        {"*", "*", true},         {"*anything", "*", true}, {"potest", "*", true},
        {"other", "*", false},    {"", "*", false},         {"other", "499", true},
        {"other", "0x1F3", true}, {"other", "0763", true},  {"other", "499abc", true},
        {"potest", "500", false}, {"potest", "", false},    {"*", "x499", false},
    };
    for (const Case& c : cases) {
        PostOfficeMessage m;
        m.dest_app = c.dest_app;
        m.dest_pid = c.dest_pid;
        EXPECT_EQ(c.here, po_addressed_to(m, "potest", 499)) << c.dest_app << ":" << c.dest_pid;
    }
}

// ---- one process

TEST_F(PostOfficeTest, SubscriberWithoutRepliesGetsTheMessageAndTheSenderANak) {
    Collector sub("a.*"); // stored upper-cased
    // NAKs come back as "%REPLY.NAK." followed by the upper-cased subject.
    Collector naks("%REPLY.NAK.>");
    // The collector sends its own replies; this subscription does not.
    struct Got {
        std::string from, subj, body;
        int count = 0;
    } got;
    unsigned int quiet = 0;
    // The last two flags are reply and mt, going by the _HELP listing below. With both false, this
    // callback waits for dispatch and sends no reply, so the post office answers the sender with a
    // NAK.
    ASSERT_EQ(0, PostOffice::subscribe(
                     "quiet.*", "",
                     [](unsigned int, const std::string& from, const std::string& subj,
                        const std::string& body, void* c) {
                         Got* g = static_cast<Got*>(c);
                         g->from = from;
                         g->subj = subj;
                         g->body = body;
                         ++g->count;
                     },
                     &got, &quiet, false, false));
    ASSERT_EQ(0, PostOffice::post("", "quiet.b", "text"));
    ASSERT_TRUE(naks.wait_subject("%REPLY.NAK.QUIET.B"));
    // mt is false, so the callback runs only inside a dispatch call.
    ASSERT_TRUE(vorn_test::dispatch_until([&] { return got.count == 1; }));
    EXPECT_EQ("QUIET.B", got.subj);
    EXPECT_EQ(own_address(), got.from);
    EXPECT_EQ("text", got.body);
    // An empty body tells this NAK, for a subscriber that does not reply, apart from the "No
    // subscriptions" NAK.
    EXPECT_EQ("", naks.got()[0].body);
    EXPECT_EQ(own_address(), naks.got()[0].from) << "the NAK comes from this process";
    EXPECT_EQ(0, PostOffice::unsubscribe(quiet));

    ASSERT_EQ(0, PostOffice::post("", "a.b", ""));
    ASSERT_TRUE(sub.wait_subject("A.B"));
}

TEST_F(PostOfficeTest, NakForSubjectsNobodyTakesButNeverForReplies) {
    Collector naks("%REPLY.>");
    Collector marker("TEST.MARK");
    ASSERT_EQ(0, PostOffice::post("", "nobody.here", "x"));
    // Subjects that start with '%' are replies, and a reply nobody takes draws no NAK.
    ASSERT_EQ(0, PostOffice::post("", "%nobody.reply", "x"));
    Received nak;
    ASSERT_TRUE(naks.wait_subject("%REPLY.NAK.NOBODY.HERE", &nak));
    EXPECT_EQ("ERROR: No subscriptions for this subject", nak.body);
    // The sync makes sure both posts were handled before the check that no NAK named the reply
    // subject.
    sync_with_self(marker, "after-reply");
    for (const Received& r : naks.got())
        EXPECT_EQ(std::string::npos, r.subj.find("NOBODY.REPLY")) << r.subj;
}

TEST_F(PostOfficeTest, PostNeedsAColonInTheDestination) {
    Collector all("NOCOLON");
    Collector marker("TEST.MARK");
    // A destination without a colon is refused with 22. The empty collector after the sync shows
    // that nothing went out.
    EXPECT_EQ(22, PostOffice::post("1234", "NOCOLON", "x"));
    sync_with_self(marker, "nocolon");
    EXPECT_TRUE(all.got().empty());
}

TEST_F(PostOfficeTest, DestinationByProcessIdInHexadecimalWhateverTheApplication) {
    Collector sub("BYPID");
    char hex[32];
    // The pid is written in hexadecimal, and "someoneelse" as the app shows that a matching pid is
    // enough.
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(sys_getpid()));
    ASSERT_EQ(0, PostOffice::post(std::string(hex) + ":someoneelse", "BYPID", "x"));
    ASSERT_TRUE(sub.wait_subject("BYPID"));
    Collector other("OTHERPID");
    Collector marker("TEST.MARK");
    // Pid plus one with this process's own app name is not delivered: the pid decides over the
    // app.
    ASSERT_EQ(0, PostOffice::post(std::to_string(sys_getpid() + 1) + ":" + APP, "OTHERPID", "x"));
    sync_with_self(marker, "otherpid");
    EXPECT_TRUE(other.got().empty());
}

TEST_F(PostOfficeTest, UnsubscribeDropsQueuedDeliveriesAndFreesTheId) {
    sys_socket_t notify = -1;
    ASSERT_EQ(0, PostOffice::get_notify_socket(&notify));
    // Drains notifications left by earlier tests, so the readable checks below see only this
    // test's delivery.
    PostOffice::dispatch(0);
    std::atomic<int> runs{0};
    unsigned int id = 0;
    ASSERT_EQ(0, PostOffice::subscribe(
                     "DROPPED", "",
                     [](unsigned int, const std::string&, const std::string&, const std::string&,
                        void* c) { ++*static_cast<std::atomic<int>*>(c); },
                     &runs, &id, true, false));
    ASSERT_EQ(0, PostOffice::post("", "DROPPED", "x"));
    ASSERT_TRUE(readable(notify, 10000)) << "the reader announces the queued delivery";
    // Unsubscribing between queueing and dispatch drops the queued delivery, so dispatch runs no
    // callback.
    ASSERT_EQ(0, PostOffice::unsubscribe(id));
    EXPECT_EQ(0, PostOffice::dispatch(0));
    EXPECT_EQ(0, runs.load());
    EXPECT_FALSE(readable(notify, 0)) << "dispatch emptied the notify socket";
    // The id was already freed, so a second unsubscribe is refused with 22.
    EXPECT_EQ(22, PostOffice::unsubscribe(id));

    unsigned int again = 0;
    ASSERT_EQ(0, PostOffice::subscribe(
                     "DROPPED", "",
                     [](unsigned int, const std::string&, const std::string&, const std::string&,
                        void*) {},
                     nullptr, &again, true, false));
    EXPECT_EQ(id, again) << "the freed id is the next one handed out";
    EXPECT_EQ(0, PostOffice::unsubscribe(again));
}

TEST_F(PostOfficeTest, MultiThreadSafeOnItsOwnThreadOthersThroughDispatch) {
    sys_socket_t notify = -1;
    ASSERT_EQ(0, PostOffice::get_notify_socket(&notify));
    PostOffice::dispatch(0);
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::vector<pthread_t> threads;
    };
    // mt_seen is static because its callback may run on another thread after the test returns.
    static Seen mt_seen; // a delivery thread may outlive the test
    Seen sync_seen;
    auto record = [](unsigned int, const std::string&, const std::string&, const std::string&,
                     void* c) {
        Seen* s = static_cast<Seen*>(c);
        std::lock_guard<std::mutex> hold(s->m);
        s->threads.push_back(pthread_self());
        s->cv.notify_all();
    };
    unsigned int mt_id = 0, sync_id = 0;
    // The same pattern is subscribed twice: first with mt true, delivered on the post office's
    // thread, then with mt false, held for dispatch.
    ASSERT_EQ(0, PostOffice::subscribe("BOTH.*", "", record, &mt_seen, &mt_id, true, true));
    ASSERT_EQ(0, PostOffice::subscribe("BOTH.*", "", record, &sync_seen, &sync_id, true, false));
    ASSERT_EQ(0, PostOffice::post("", "BOTH.X", "x"));

    // The notify socket becomes readable once the mt-false delivery is queued.
    ASSERT_TRUE(readable(notify, 10000));
    {
        std::unique_lock<std::mutex> hold(mt_seen.m);
        // Waits up to ten seconds for the mt delivery, under the same mutex the callback takes.
        mt_seen.cv.wait_for(hold, std::chrono::seconds(10),
                            [] { return !mt_seen.threads.empty(); });
        ASSERT_EQ(1u, mt_seen.threads.size()) << "delivered at once, without dispatch";
        EXPECT_FALSE(pthread_equal(mt_seen.threads[0], pthread_self()));
    }
    EXPECT_TRUE(sync_seen.threads.empty()) << "waits for dispatch";
    EXPECT_EQ(0, PostOffice::dispatch(0));
    ASSERT_EQ(1u, sync_seen.threads.size());
    // A dispatched delivery runs on the thread that called dispatch.
    EXPECT_TRUE(pthread_equal(sync_seen.threads[0], pthread_self()));
    EXPECT_FALSE(readable(notify, 0));
    EXPECT_EQ(0, PostOffice::unsubscribe(mt_id));
    EXPECT_EQ(0, PostOffice::unsubscribe(sync_id));
}

TEST_F(PostOfficeTest, OwnSubjectsHeartbeatHelpAndUnknown) {
    Collector acks("%REPLY.ACK.>");
    unsigned int id = 0;
    ASSERT_EQ(0, PostOffice::subscribe(
                     "HELPED.*", "what HELPED does",
                     [](unsigned int, const std::string&, const std::string&, const std::string&,
                        void*) {},
                     nullptr, &id, false, true));
    // The lower-case "_heartbeat" is answered under the upper-cased "%REPLY.ACK._HEARTBEAT".
    ASSERT_EQ(0, PostOffice::post("*:*", "_heartbeat", ""));
    Received r;
    ASSERT_TRUE(acks.wait_subject("%REPLY.ACK._HEARTBEAT", &r));
    EXPECT_EQ("I am alive\n", r.body);
    EXPECT_EQ("*:*", r.from) << "the reply names the request's destination as its source";

    ASSERT_EQ(0, PostOffice::post("", "_HELP", ""));
    ASSERT_TRUE(acks.wait_subject("%REPLY.ACK._HELP", &r));
    // The _HELP reply begins with this header line. Each subscription is then listed as its padded
    // pattern, its reply and mt flags, and its help text on the next line.
    EXPECT_EQ(0u, r.body.find("Application [" + APP + "] with pid [" + own_pid() +
                              "] subscribed to subjects: \n"))
        << r.body;
    EXPECT_NE(std::string::npos,
              r.body.find("HELPED.*             <reply: false mt: true>\nwhat HELPED does\n"))
        << r.body;

    ASSERT_EQ(0, PostOffice::post("", "_what", "b"));
    ASSERT_TRUE(acks.wait_subject("%REPLY.ACK._WHAT", &r));
    // An unknown subject starting with '_' draws an ACK naming the upper-cased subject, the body
    // and the sender.
    EXPECT_EQ("PO: Unknown internal message: _WHAT,b from " + own_address() + "\n", r.body);
    EXPECT_EQ(0, PostOffice::unsubscribe(id));
}

TEST_F(PostOfficeTest, MailBoxHandsMessagesToAnObject) {
    struct Target : PostOffice::MessageVirtualCB {
        std::vector<std::string> got;
        void onMessage(const std::string& from, const std::string& subj,
                       const std::string& body) override {
            got.push_back(from + "|" + subj + "|" + body);
        }
    } target;
    {
        // The box hands each message to target.onMessage. Passing box.sub_id lets it keep the id
        // it unsubscribes with.
        PostOffice::MailBox box(&target);
        ASSERT_EQ(0, PostOffice::subscribe("MB.*", "", &PostOffice::MailBox::on_message, &box,
                                           &box.sub_id, true, false));
        ASSERT_EQ(0, PostOffice::post("", "mb.one", "b"));
        ASSERT_TRUE(vorn_test::dispatch_until([&] { return !target.got.empty(); }));
        EXPECT_EQ(std::vector<std::string>({own_address() + "|MB.ONE|b"}), target.got);
    }
    // The box unsubscribed when it went: the subject now has no taker.
    Collector naks("%REPLY.NAK.MB.*");
    ASSERT_EQ(0, PostOffice::post("", "MB.TWO", ""));
    ASSERT_TRUE(naks.wait_subject("%REPLY.NAK.MB.TWO"));
    EXPECT_EQ(1u, target.got.size());
}

TEST_F(PostOfficeTest, BadDatagramsAreLoggedAndDropped) {
    vorn_test::LogFileCapture log;
    // Input debugging makes the post office dump incoming datagrams, which adds to the log lines
    // counted below.
    Logger::set_debug(DEB_INPUT, "postoffice");
    Collector sub("RAW.*");
    Collector marker("TEST.MARK");
    RawSender raw;
    const std::string to_me = own_pid();
    const std::string good = datagram({APP, to_me, "raw", "1", "raw.good", "hello"});
    // Three bad datagrams go first: one with a trailing byte, one over the size limit, and one cut
    // by its last byte. The good one follows last.
    ASSERT_TRUE(raw.send(good + "z"));
    ASSERT_TRUE(raw.send(datagram({APP, to_me, "raw", "1", "RAW.BIG", std::string(4990, 'b')})));
    ASSERT_TRUE(raw.send(good.substr(0, good.size() - 1)));
    ASSERT_TRUE(raw.send(good));
    ASSERT_TRUE(sub.wait_subject("RAW.GOOD"));
    sync_with_self(marker, "raw");
    // Only the good datagram reaches the subscriber. Its sender shows as "1:raw", taken from its
    // source fields.
    ASSERT_EQ(1u, sub.got().size());
    EXPECT_EQ("1:raw", sub.got()[0].from);
    EXPECT_EQ("hello", sub.got()[0].body);
    EXPECT_EQ(3u, log.count("PO: Bad packet from 127.0.0.1:")) << log.text();
    EXPECT_EQ(3u, log.count("PostOfffice: decode msg: "));
    EXPECT_TRUE(log.has(" sz = 5001"))
        << "an oversized datagram is seen whole, not cut to the limit";
    // The input trace's dump, the decode error's and the bad packet's, each cut
    // to its first kilobyte.
    EXPECT_EQ(3u, log.count("... 5001 bytes, the first 1000 shown")) << log.text();
}

// Datagrams another socket of the host repeats, each of which makes this
// process write to its log: every site writes its first lines of an
// interval, then one line counting the rest; dumps of a datagram stop at its
// first kilobyte and give its length.
TEST_F(PostOfficeTest, DatagramsAPeerRepeatsAreLoggedWithinTheSiteLimit) {
    const std::string me = own_pid();
    struct Case {
        const char* name;
        std::string datagram;
        bool answered;                  // with an ACK to its sender, this process
        std::vector<std::string> lines; // each written at most 10 times an interval
        std::string also;               // in the log as well
        const char* site_file;          // where the lines are written
    } cases[] = {
        {"a datagram over the size limit",
         std::string(5001, 'x'),
         false,
         {"PostOfffice: decode msg: ", "PO: Bad packet from 127.0.0.1:"},
         "... 5001 bytes, the first 1000 shown",
         "vorn_PostOffice.cpp"},
        {"an unknown internal subject",
         datagram({APP, me, APP, me, "_what", "b"}),
         true,
         {"PO: Unknown internal message: _WHAT,b"},
         "",
         "vorn_PostOffice.cpp"},
        {"a logger command",
         datagram({APP, me, APP, me, "LOGGER.TSTAMP", "yes"}),
         true,
         {"LOGGER.TSTAMP yes <"},
         "",
         "vorn_LoggerRemote.cpp"},
        {"a logger command the logger answers with a line of its own",
         datagram({APP, me, APP, me, "LOGGER.DEBUG", "nosuch"}),
         true,
         {"LOGGER.DEBUG nosuch <", "Invalid debug category: NOSUCH\n"},
         "",
         "vorn_LoggerRemote.cpp"},
    };
    // 4 batches of 20 give 80 copies of each datagram, well past the limit of 10 lines a site.
    const int kBatches = 4, kBatch = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ten lines per site. The first value is the interval, long enough to cover all the
        // batches of a case.
        set_test_log_site_limits(LogSiteLimits{60000, 10}); // one interval for the whole case
        vorn_test::LogFileCapture log;
        Collector acks("%REPLY.ACK.>");
        Collector marker("TEST.MARK");
        RawSender raw;
        // In batches the sockets take whole, each handled before the next.
        size_t sent = 0;
        for (int b = 0; b < kBatches; ++b) {
            for (int i = 0; i < kBatch; ++i, ++sent) ASSERT_TRUE(raw.send(c.datagram));
            if (c.answered) {
                // For answered cases, waits until every datagram sent so far has drawn its ACK, so
                // none is still queued.
                ASSERT_TRUE(acks.wait_for(
                    [&](const std::vector<Received>& got) { return got.size() == sent; }, 20000));
            }
            sync_with_self(marker, "batch" + std::to_string(b));
        }
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(log.has(line)) << line;
            EXPECT_LE(log.count(line), 10u) << line;
        }
        if (!c.also.empty()) {
            EXPECT_TRUE(log.has(c.also)) << c.also;
        }
        // A loose bound on the total log size, which holds only if the site limit cut the repeats.
        EXPECT_LT(log.text().size(), 200000u) << "about 5 kB a dump of a kilobyte";

        // The interval ends with new limits: the next line of the site comes
        // after the one that counts those left out.
        set_test_log_site_limits(LogSiteLimits{});
        ASSERT_TRUE(raw.send(c.datagram));
        if (c.answered) {
            ASSERT_TRUE(acks.wait_for(
                [&](const std::vector<Received>& got) { return got.size() == sent + 1; }, 20000));
        }
        sync_with_self(marker, "last");
        EXPECT_TRUE(log.has(std::string(" lines of ") + c.site_file + ":")) << log.text();
        // Undoes the debug and timestamp settings that the LOGGER commands in these cases changed.
        Logger::clear_debug();
        Logger::log_timestamps(true, false);
    }
    // Puts the site limits back to the process's normal values for later tests.
    reset_test_log_site_limits();
}

// ---- two processes

namespace {

class PeerTest : public PostOfficeTest {
protected:
    void SetUp() override {
        PostOfficeTest::SetUp();
        const BusAddress a = vorn_test::private_bus_address();
        // The peer gets the bus group and port, its app name, and this process's address so it can
        // report to it.
        m_peer.reset(new ChildProcess({VORN_PO_PEER, "serve", std::to_string(a.group),
                                       std::to_string(a.port), "PeerApp", own_address()},
                                      {}));
        ASSERT_TRUE(m_peer->started());
        Received ready;
        // Up to 20 seconds for the peer's ready message. On failure, the peer's output is shown.
        ASSERT_TRUE(m_from_peer.wait_subject("PEER.READY", &ready, 20000)) << m_peer->read_all(0);
        // The peer's address is taken from the ready message's sender.
        m_peer_address = ready.from;
        ASSERT_EQ("peerapp", ready.from.substr(ready.from.find(':') + 1))
            << "application names are lower case";
    }
    void TearDown() override {
        if (m_peer) {
            // The peer is told to exit, and it must end with status 0.
            PostOffice::post(m_peer_address, "TEST.EXIT", "");
            EXPECT_EQ(0, m_peer->wait_exit());
        }
    }

    // Posts, then waits until the peer has handled everything before the sync.
    void exchange(const std::string& subject, const std::string& body) {
        // The sync token follows the message. Once the peer reports it back, the message before it
        // has been handled, assuming the peer handles posts in order.
        ASSERT_EQ(0, PostOffice::post(m_peer_address, subject, body));
        // The counter keeps every token distinct, so a report from an earlier exchange cannot end
        // this wait.
        const std::string token = "sync-" + std::to_string(++m_syncs);
        ASSERT_EQ(0, PostOffice::post(m_peer_address, "TEST.SYNC", token));
        ASSERT_TRUE(m_from_peer.wait_for([&](const std::vector<Received>& got) {
            return std::any_of(got.begin(), got.end(), [&](const Received& r) {
                return r.subj == "PEER.SYNCED" && r.body == token;
            });
        })) << subject;
    }

    // "pattern|subject|body|thread" of every delivery the peer reported.
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        for (const Received& r : m_from_peer.got())
            if (r.subj == "PEER.GOT") out.push_back(r.body);
        return out;
    }

    Collector m_from_peer{"PEER.*"};
    Collector m_replies{"%REPLY.>"};
    std::unique_ptr<ChildProcess> m_peer;
    std::string m_peer_address;
    int m_syncs = 0;
};

} // namespace

// "*" matches exactly one more level. ">" needs at least one more level. "+" also matches the bare
// prefix. A subject matched by two subscriptions reaches both, in subscription order.
TEST_F(PeerTest, SubjectPatternsDecideWhoGetsAMessage) {
    struct Case {
        const char* subject;
        std::vector<std::string> patterns; // in subscription order
    } cases[] = {
        {"test.star.x", {"TEST.STAR.*"}},
        {"TEST.STAR.X.Y", {}},
        {"TEST.STAR", {}},
        {"TEST.GT.X", {"TEST.GT.>"}},
        {"TEST.GT.X.Y.Z", {"TEST.GT.>"}},
        {"TEST.GT", {}},
        {"TEST.PLUS", {"TEST.PLUS.+"}},
        {"TEST.PLUS.A.B", {"TEST.PLUS.+"}},
        {"TEST.MULTI.A", {"TEST.MULTI.*", "TEST.MULTI.A"}},
        {"TEST.MULTI.B", {"TEST.MULTI.*"}},
    };
    for (const Case& c : cases) {
        // Cleared per case so that reports and NAKs belong to this subject only.
        m_from_peer.clear();
        m_replies.clear();
        exchange(c.subject, "b");
        std::vector<std::string> expected;
        std::string upper = c.subject;
        for (char& ch : upper) ch = static_cast<char>(::toupper(ch));
        for (const std::string& p : c.patterns) expected.push_back(p + "|" + upper + "|b|main");
        EXPECT_EQ(expected, reports()) << c.subject;
        const bool nak =
            std::any_of(m_replies.got().begin(), m_replies.got().end(), [&](const Received& r) {
                return r.subj == "%REPLY.NAK." + upper &&
                       r.body == "ERROR: No subscriptions for this subject";
            });
        // The bus NAK with "No subscriptions" appears exactly when no pattern matched.
        EXPECT_EQ(c.patterns.empty(), nak) << c.subject;
    }
}

TEST_F(PeerTest, AckFromTheSubscriberNakFromTheBusForASilentOne) {
    exchange("TEST.ECHO.ONE", "hi");
    Received r;
    // The echo subscriber replies with the body after "echo:", sent from the peer's own address.
    ASSERT_TRUE(m_replies.wait_subject("%REPLY.ACK.TEST.ECHO.ONE", &r));
    EXPECT_EQ("echo:hi", r.body);
    EXPECT_EQ(m_peer_address, r.from);

    exchange("TEST.QUIET", "q");
    // TEST.QUIET's subscriber does not reply, so the peer's post office sends a NAK with an empty
    // body.
    ASSERT_TRUE(m_replies.wait_subject("%REPLY.NAK.TEST.QUIET", &r));
    EXPECT_EQ("", r.body);
    EXPECT_EQ(std::vector<std::string>(
                  {"TEST.ECHO.*|TEST.ECHO.ONE|hi|main", "TEST.QUIET|TEST.QUIET|q|main"}),
              reports());
}

TEST_F(PeerTest, MultiThreadSafeDeliveryRunsOnItsOwnThread) {
    ASSERT_EQ(0, PostOffice::post(m_peer_address, "TEST.MT", "m"));
    ASSERT_TRUE(m_from_peer.wait_for([](const std::vector<Received>& got) {
        return std::any_of(got.begin(), got.end(),
                           [](const Received& r) { return r.subj == "PEER.GOT"; });
    }));
    // "own" reports a delivery that ran off the peer's main thread, without dispatch.
    EXPECT_EQ(std::vector<std::string>({"TEST.MT|TEST.MT|m|own"}), reports());
}

TEST_F(PeerTest, PingHelpAndHeartbeatAnsweredByThePeersPostOffice) {
    Received r;
    ASSERT_EQ(0, PostOffice::post(m_peer_address, "_HELP", ""));
    ASSERT_TRUE(m_replies.wait_subject("%REPLY.ACK._HELP", &r));
    const std::string pid = m_peer_address.substr(0, m_peer_address.find(':'));
    // The pid is the part of the peer's address before the colon.
    EXPECT_EQ(
        0u, r.body.find("Application [peerapp] with pid [" + pid + "] subscribed to subjects: \n"))
        << r.body;
    EXPECT_NE(std::string::npos,
              r.body.find("TEST.MT              <reply: true mt: true>\nTEST.MT test subject\n"))
        << r.body;
    EXPECT_NE(
        std::string::npos,
        r.body.find("TEST.QUIET           <reply: false mt: false>\nTEST.QUIET test subject\n"));

    ASSERT_EQ(0, PostOffice::post(m_peer_address, "_PING", "p"));
    ASSERT_TRUE(m_replies.wait_subject("%REPLY.ACK._PING", &r));
    // _PING is unknown to the peer's post office as well, and its answer names this process as the
    // sender.
    EXPECT_EQ("PO: Unknown internal message: _PING,p from " + own_address() + "\n", r.body);

    // Every process on the bus answers a heartbeat to all: the peer and this one.
    m_replies.clear();
    // "*:*" reaches every process on the bus, so both this process and the peer answer.
    ASSERT_EQ(0, PostOffice::post("*:*", "_HEARTBEAT", ""));
    ASSERT_TRUE(m_replies.wait_for([&](const std::vector<Received>& got) {
        return std::count_if(got.begin(), got.end(), [](const Received& x) {
                   return x.subj == "%REPLY.ACK._HEARTBEAT";
               }) >= 2;
    }));
    for (const Received& x : m_replies.got()) EXPECT_EQ("I am alive\n", x.body);
    // The peer's answer names its destination "*:*" as the source, like ours:
    // which process answered is told by the datagrams reaching us twice.
    EXPECT_EQ(2u, m_replies.got().size());
}

TEST_F(PeerTest, ListenAddressMovesWhileOpen) {
    // A second, different bus address.
    const BusAddress second = vorn_test::private_bus_address(true);
    // The peer is told to move first. This process then moves while its socket is open.
    ASSERT_EQ(0,
              PostOffice::post(m_peer_address, "TEST.MOVE",
                               std::to_string(second.group) + " " + std::to_string(second.port)));
    {
        vorn_test::LogFileCapture log;
        // Moving after the post office thread has started is allowed but logged, as checked below.
        ASSERT_EQ(0, PostOffice::set_listen_address(second.group, second.port));
        unsigned int ip = 0;
        unsigned short port = 0;
        EXPECT_EQ(0, PostOffice::get_listen_address(&ip, &port));
        EXPECT_EQ(second.group, ip);
        EXPECT_EQ(second.port, port);
        // Our own wake-up "_PING" is answered over the new socket.
        Received r;
        ASSERT_TRUE(m_replies.wait_subject("%REPLY.ACK._PING", &r)) << log.text();
        EXPECT_EQ("PO: Unknown internal message: _PING, from " + own_address() + "\n", r.body);
        EXPECT_TRUE(log.has("set_listen_address called after PostOffice thread started"));
    }
    // The peer moved too: it answers at the new address. Its "moved" notice
    // may have left before we listened there, so ask until it echoes.
    Received r;
    bool echoed = false;
    // Up to 50 tries, each waiting 200 ms for the echo.
    for (int attempt = 0; attempt < 50 && !echoed; ++attempt) {
        ASSERT_EQ(0, PostOffice::post(m_peer_address, "TEST.ECHO.MOVED", "again"));
        echoed = m_replies.wait_subject("%REPLY.ACK.TEST.ECHO.MOVED", &r, 200);
    }
    ASSERT_TRUE(echoed);
    EXPECT_EQ("echo:again", r.body);
}

// ---- shutdown, in a process of its own (it lasts for the rest of the process)

namespace {

// Exit codes tell which step went wrong.
void shutdown_scenario() {
    // Preset to non-zero so the check can see get_listen_address write zeros.
    unsigned int ip = 1;
    unsigned short port = 1;
    // The address set in main was only stored: nothing is open yet.
    if (PostOffice::get_listen_address(&ip, &port) != 0 || ip != 0 || port != 0) std::_Exit(10);
    // listen_port already holds the stored port even though no socket is open.
    if (PostOffice::listen_port != vorn_test::private_bus_address().port) std::_Exit(11);
    unsigned int id = 0;
    // The first subscription opens the post office, after which get_listen_address reports the
    // group.
    if (PostOffice::subscribe(
            "S.*", "",
            [](unsigned int, const std::string&, const std::string&, const std::string&, void*) {},
            nullptr, &id, true, false) != 0)
        std::_Exit(12);
    if (PostOffice::get_listen_address(&ip, &port) != 0 ||
        ip != vorn_test::private_bus_address().group)
        std::_Exit(13);
    // A second shutdown also returns 0.
    if (PostOffice::shutdown() != 0 || PostOffice::shutdown() != 0) std::_Exit(14);
    // Refused after shutdown while the last subscription keeps the state.
    if (PostOffice::post("", "S.X", "") != -1 ||
        PostOffice::subscribe("T", "", nullptr, nullptr, &id, true, false) != -1)
        std::_Exit(15);
    // Unsubscribing the last id releases the state, and every later call except shutdown returns
    // -1.
    if (PostOffice::unsubscribe(id) != 0) std::_Exit(16);
    // The state is gone now, for good.
    if (PostOffice::unsubscribe(id) != -1 || PostOffice::dispatch(0) != -1 ||
        PostOffice::set_application_name("x") != -1 || PostOffice::set_listen_address(1, 2) != -1)
        std::_Exit(17);
    // Preset so the check can see the call write -1.
    sys_socket_t ns = 5;
    if (PostOffice::get_notify_socket(&ns) != -1 || ns != -1) std::_Exit(18);
    if (PostOffice::get_listen_address(&ip, &port) != -1 || ip != 0 || port != 0 ||
        PostOffice::shutdown() != 0)
        std::_Exit(19);
    // std::_Exit does not flush stdio, and the death test reads the messages written to stderr.
    std::fflush(stderr);
    std::_Exit(0);
}

} // namespace

TEST(PostOfficeShutdownDeathTest, StopsForTheRestOfTheProcess) {
    // The threadsafe style re-runs the test binary for this test alone, so the shutdown does not
    // reach the other tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The regex requires these stderr messages in this order, with any text between them.
    EXPECT_EXIT(shutdown_scenario(), ::testing::ExitedWithCode(0),
                "PostOffice: shutdown called, post\\(\\) ignored(.|\n)*"
                "PostOffice: shutdown called, subscribe ignored(.|\n)*"
                "PostOffice: cleaned up invalid subid:0(.|\n)*"
                "PostOffice: shutdown called, dispatch ignored(.|\n)*"
                "PostOffice: shutdown called, set_app_name ignored(.|\n)*"
                "PostOffice: shutdown called, set_listen_address ignored(.|\n)*"
                "PostOffice: shutdown called, get_notify_socket ignored");
}
