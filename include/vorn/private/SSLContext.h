#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "vorn/export.h"
#include "vorn/sys/mutex.h"

namespace ZBV {

// The process-wide TLS library state: one mutex per lock index of the TLS
// library and its locking and thread-id callbacks, reference counted. The
// library's load-time start-up holds one reference for the life of the
// process. Callers of increment_reference/decrement_reference hold
// vorn_global_lock.
class SSLState {
public:
    static void increment_reference();
    static void decrement_reference();

    // Lock or unlock the mutex of a lock index; nothing when there is no state.
    static void lock(size_t index);
    static void unlock(size_t index);

    // For inspection: 0 when there is no state.
    static unsigned reference_count();
    static size_t lock_count();

private:
    SSLState();
    ~SSLState();
    SSLState(const SSLState&) = delete;
    SSLState& operator=(const SSLState&) = delete;

    // The mutex of a lock index; nullptr when there is no state or no such index.
    static sys_mutex_t* mutex_at(size_t index);

    static std::atomic<SSLState*> m_state;
    std::vector<sys_mutex_t> m_mutex_array;
    unsigned m_reference_count;
};

// A TLS context (client method, peer verification on, default CA paths).
// Every instance holds a reference on the TLS state for its life.
class VORN_EXPORT SSLContext {
public:
    SSLContext();
    ~SSLContext();
    SSLContext(const SSLContext&) = delete;
    SSLContext& operator=(const SSLContext&) = delete;

    SSL* allocate_connection();
    void deallocate_connection(SSL* ssl);
    SSL_CTX* context() const { return m_ssl_context; }

    static void initialize(const char* module);
    static void cleanup(const char* module);
    static void cleanup_thread_specific(const char* module);

private:
    SSL_CTX* m_ssl_context;
};

// "ecode: <code> - <text>" for the earliest error of this thread's TLS error
// queue, which it removes.
std::string ssl_error_string();

// The callbacks installed into the TLS library.
void ssl_locking_callback(int mode, int index, const char* file, int line);
void ssl_threadid_callback(CRYPTO_THREADID* id);
void set_crypto_thread_id(CRYPTO_THREADID* id, unsigned long thread);

} // namespace ZBV
