#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "peers/https_peer.h"
#include "vorn/private/SSLContext.h"

using ZBV::SSLContext;
using ZBV::SSLState;

namespace {

// Drops every reference (the library's own included) for a test and gives
// the library's reference back afterwards.
class TlsStateReset {
public:
    TlsStateReset() : m_saved(SSLState::reference_count()) {
        for (unsigned i = 0; i < m_saved; ++i) SSLContext::cleanup("test");
    }
    ~TlsStateReset() {
        while (SSLState::reference_count() > 0) SSLContext::cleanup("test");
        for (unsigned i = 0; i < m_saved; ++i) SSLContext::initialize("test");
    }

private:
    unsigned m_saved;
};

TEST(SslState, LibraryLoadHoldsOneReference) {
    EXPECT_EQ(SSLState::reference_count(), 1u);
    // OpenSSL 3 asks for a single lock index.
    EXPECT_EQ(SSLState::lock_count(), static_cast<size_t>(CRYPTO_num_locks()));
    EXPECT_GE(SSLState::lock_count(), 1u);
}

TEST(SslState, ReferenceCountLifecycle) {
    TlsStateReset reset;
    ASSERT_EQ(SSLState::reference_count(), 0u);
    EXPECT_EQ(SSLState::lock_count(), 0u);

    SSLContext::initialize("a");
    SSLContext::initialize("b");
    EXPECT_EQ(SSLState::reference_count(), 2u);
    SSLContext::cleanup("a");
    EXPECT_EQ(SSLState::reference_count(), 1u);
    EXPECT_EQ(SSLState::lock_count(), 1u);
    SSLContext::cleanup("b");
    EXPECT_EQ(SSLState::reference_count(), 0u);
    EXPECT_EQ(SSLState::lock_count(), 0u);
    // A further cleanup finds nothing to release.
    SSLContext::cleanup("c");
    EXPECT_EQ(SSLState::reference_count(), 0u);
    // And the state can be made again.
    SSLContext::initialize("d");
    EXPECT_EQ(SSLState::reference_count(), 1u);
    EXPECT_EQ(SSLState::lock_count(), 1u);
}

TEST(SslState, CallbacksWithoutStateDoNothing) {
    TlsStateReset reset;
    ZBV::ssl_locking_callback(CRYPTO_LOCK, 0, __FILE__, __LINE__);
    ZBV::ssl_locking_callback(CRYPTO_UNLOCK, 0, __FILE__, __LINE__);
    SSLState::lock(0);
    SSLState::unlock(0);
    // Nor do they bring the state back.
    EXPECT_EQ(SSLState::reference_count(), 0u);
    EXPECT_EQ(SSLState::lock_count(), 0u);
}

// The locking callback gives mutual exclusion on its index (ThreadSanitizer
// would also flag the plain counter if it did not).
TEST(SslState, LockingCallbackExcludes) {
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < 20000; ++i) {
                ZBV::ssl_locking_callback(CRYPTO_LOCK | CRYPTO_WRITE, 0, __FILE__, __LINE__);
                ++counter;
                ZBV::ssl_locking_callback(CRYPTO_UNLOCK | CRYPTO_WRITE, 0, __FILE__, __LINE__);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 4 * 20000);
}

TEST(SslState, ConcurrentReferences) {
    const unsigned before = SSLState::reference_count();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) {
                SSLContext::initialize("thread");
                SSLContext::cleanup("thread");
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(SSLState::reference_count(), before);
}

// The debug build checks lock indices and mutex results; the release build
// ignores an index out of range.
TEST(SslStateDeathTest, BadIndexAndUnheldUnlock) {
    const size_t beyond = SSLState::lock_count();
    if (std::string(VORN_TEST_KIND) == "dbg") {
        EXPECT_DEATH(SSLState::lock(beyond), "");
        EXPECT_DEATH(ZBV::ssl_locking_callback(CRYPTO_UNLOCK, 0, __FILE__, __LINE__),
                     "PANIC: Err:");
    } else {
        // Ignored, not taken as some other lock: another thread still gets
        // every lock while this one "holds" the bad index.
        SSLState::lock(beyond);
        std::atomic<bool> got_all{false};
        std::thread other([&got_all, beyond] {
            for (size_t i = 0; i < beyond; ++i) {
                SSLState::lock(i);
                SSLState::unlock(i);
            }
            got_all = true;
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!got_all && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        EXPECT_TRUE(got_all.load());
        SSLState::unlock(beyond); // lets the thread go if it was not ignored
        other.join();
    }
}

TEST(SslErrorString, EmptyQueue) {
    ERR_clear_error();
    char text[256];
    ERR_error_string_n(0, text, sizeof text);
    EXPECT_EQ(ZBV::ssl_error_string(), std::string("ecode: 0 - ") + text);
}

TEST(SslErrorString, TakesEarliestError) {
    ERR_clear_error();
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_CIPHERS_AVAILABLE);
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    const std::string first = ZBV::ssl_error_string();
    EXPECT_EQ(first.rfind("ecode: ", 0), 0u);
    EXPECT_NE(first.find("no ciphers available"), std::string::npos) << first;
    const std::string second = ZBV::ssl_error_string();
    EXPECT_NE(second.find("bad length"), std::string::npos) << second;
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SslContext, HoldsReferenceAndVerifiesPeers) {
    const unsigned before = SSLState::reference_count();
    {
        SSLContext ctx;
        EXPECT_EQ(SSLState::reference_count(), before + 1);
        ASSERT_NE(ctx.context(), nullptr);
        EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.context()), SSL_VERIFY_PEER);
        const long mode = SSL_CTX_get_mode(ctx.context());
        EXPECT_EQ(mode & 3, 3);
        SSL* ssl = ctx.allocate_connection();
        EXPECT_NE(ssl, nullptr);
        ctx.deallocate_connection(ssl);
        ctx.deallocate_connection(nullptr);
    }
    EXPECT_EQ(SSLState::reference_count(), before);
}

// Connection objects of the context complete a handshake with a peer whose
// chain it trusts, and refuse a self-signed peer.
int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool handshake(SSLContext& ctx, vorn_test::HttpsPeer& peer) {
    const int fd = connect_loopback(peer.port());
    if (fd < 0) return false;
    SSL* ssl = ctx.allocate_connection();
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "127.0.0.1");
    const bool ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
    ERR_clear_error();
    if (ok) SSL_shutdown(ssl);
    ctx.deallocate_connection(ssl);
    ::close(fd);
    return ok;
}

TEST(SslContext, HandshakeVerifiesChain) {
    SSLContext ctx;
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.context(),
                                            vorn_test::TestCerts::get().ca_file.c_str(), nullptr),
              1);
    vorn_test::HttpsPeer good(vorn_test::HttpsPeer::Tls::CA_SIGNED);
    EXPECT_TRUE(handshake(ctx, good));
    vorn_test::HttpsPeer self_signed(vorn_test::HttpsPeer::Tls::SELF_SIGNED);
    EXPECT_FALSE(handshake(ctx, self_signed));
}

} // namespace
