// ERR_remove_state is deprecated in OpenSSL 3 but still declared; see below.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "vorn/private/SSLContext.h"

#include <pthread.h>

#include <cstdlib>
#ifdef VORN_DEBUG
#include <cassert>
#endif

#include <openssl/err.h>
#include <openssl/evp.h>

#include "vorn/Logger.h"
#include "vorn/detail/Lock.h"

// OpenSSL 3 is thread-safe by itself and never calls locking or thread-id
// callbacks. Of the steps below these are therefore no-ops there, kept so the
// state's set-up and tear-down read as before: CRYPTO_num_locks() (always 1),
// CRYPTO_THREADID_set_callback, CRYPTO_set_locking_callback,
// CRYPTO_set_id_callback, CRYPTO_THREADID_set_numeric,
// CRYPTO_cleanup_all_ex_data, ERR_free_strings, ERR_remove_state and
// EVP_cleanup. SSL_library_init and SSL_load_error_strings still initialise
// the library (OPENSSL_init_ssl). The reference count and the mutexes keep
// working, and the locking callback still acts on them when called directly.

namespace ZBV {

namespace {
// Passed as the module name to initialize and cleanup by every SSLContext, so the debug trace
// shows which caller took or dropped a reference.
const char MODULE_NAME[] = "vorn_SSLContext";
const char TRACE_KEY[] = "SSLContext";
} // namespace

// The one shared SSLState, or null while no reference is held; lock, unlock and the count queries
// all read it here instead of holding their own pointer.
std::atomic<SSLState*> SSLState::m_state{nullptr};

// One mutex is made for each index the library reports, and the count starts at 1 because the
// first caller to increment_reference is the one building the state.
SSLState::SSLState()
    : m_mutex_array(static_cast<size_t>(CRYPTO_num_locks())), m_reference_count(1) {
    for (sys_mutex_t& m : m_mutex_array) {
        // The return code is checked only in debug builds; a release build ignores a failed init.
        const int rc = sys_mutex_init(&m, 0);
#ifdef VORN_DEBUG
        assert(rc == 0);
#endif
        (void)rc;
    }
    (void)CRYPTO_THREADID_set_callback(ssl_threadid_callback);
    // The callbacks are set before SSL_library_init, so any locking done during initialisation
    // already goes through the mutex array.
    CRYPTO_set_locking_callback(ssl_locking_callback);
    SSL_library_init();
    SSL_load_error_strings();
}

// decrement_reference sets m_state to null before deleting, so a locking callback reaching
// mutex_at during this tear-down gets null and does nothing, rather than touching mutexes being
// destroyed.
SSLState::~SSLState() {
    CRYPTO_set_id_callback(nullptr);
    CRYPTO_set_locking_callback(nullptr);
    for (sys_mutex_t& m : m_mutex_array) VORN_MUTEX_CALL(pthread_mutex_destroy(&m));
    CRYPTO_cleanup_all_ex_data();
    ERR_free_strings();
    ERR_remove_state(0);
    EVP_cleanup();
}

// Relies on its callers holding vorn_global_lock, which initialize does. The first call builds the
// state with count 1, and each later call adds one: two live SSLContexts give a count of 2.
void SSLState::increment_reference() {
    SSLState* state = m_state.load(std::memory_order_acquire);
    if (state != nullptr) {
        ++state->m_reference_count;
        return;
    }
    m_state.store(new SSLState(), std::memory_order_release);
}

// With no state it does nothing. When the count reaches 0, the pointer is cleared first and the
// state is deleted after.
void SSLState::decrement_reference() {
    SSLState* state = m_state.load(std::memory_order_acquire);
    if (state == nullptr) return;
    if (--state->m_reference_count == 0) {
        m_state.store(nullptr, std::memory_order_release);
        delete state;
    }
}

// Gives null when there is no state or the index is past the array. In debug builds an
// out-of-range index asserts instead.
sys_mutex_t* SSLState::mutex_at(size_t index) {
    SSLState* state = m_state.load(std::memory_order_acquire);
    if (state == nullptr) return nullptr;
#ifdef VORN_DEBUG
    assert(index < state->m_mutex_array.size());
#endif
    if (index >= state->m_mutex_array.size()) return nullptr;
    return &state->m_mutex_array[index];
}

void SSLState::lock(size_t index) {
    if (sys_mutex_t* m = mutex_at(index)) VORN_MUTEX_CALL(pthread_mutex_lock(m));
}

void SSLState::unlock(size_t index) {
    if (sys_mutex_t* m = mutex_at(index)) VORN_MUTEX_CALL(pthread_mutex_unlock(m));
}

// Read under vorn_global_lock so that it agrees with increment and decrement. It gives 0 when no
// state exists.
unsigned SSLState::reference_count() {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock);
    SSLState* state = m_state.load(std::memory_order_acquire);
    return state != nullptr ? state->m_reference_count : 0;
}

size_t SSLState::lock_count() {
    ScopedLock<sys_mutex_t> guard(vorn_global_lock);
    SSLState* state = m_state.load(std::memory_order_acquire);
    return state != nullptr ? state->m_mutex_array.size() : 0;
}

// A negative index is ignored. If the CRYPTO_LOCK bit is set in mode, the call locks; otherwise it
// unlocks the mutex at that index.
void ssl_locking_callback(int mode, int index, const char* /*file*/, int /*line*/) {
    if (index < 0) return;
    if (mode & CRYPTO_LOCK) {
        SSLState::lock(static_cast<size_t>(index));
    } else {
        SSLState::unlock(static_cast<size_t>(index));
    }
}

void set_crypto_thread_id(CRYPTO_THREADID* id, unsigned long thread) {
    (void)id;
    (void)thread;
    CRYPTO_THREADID_set_numeric(id, thread);
}

void ssl_threadid_callback(CRYPTO_THREADID* id) {
    set_crypto_thread_id(id, static_cast<unsigned long>(pthread_self()));
}

// Takes the earliest error from this thread's queue and removes it. The text is cut to fit the
// 256-byte buffer, and the result reads as "ecode: <code> - <text>".
std::string ssl_error_string() {
    const unsigned long code = ERR_get_error();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return "ecode: " + std::to_string(code) + " - " + text;
}

void SSLContext::initialize(const char* module) {
    ZLOG_DEBUG_KEY_S(DEB_TRACE, TRACE_KEY, "initialize from " << (module ? module : "") << "\n");
    // Serialises this with cleanup, so the reference count and the creation of the state never
    // race.
    ScopedLock<sys_mutex_t> guard(vorn_global_lock);
    SSLState::increment_reference();
}

void SSLContext::cleanup(const char* module) {
    ZLOG_DEBUG_KEY_S(DEB_TRACE, TRACE_KEY, "cleanup from " << (module ? module : "") << "\n");
    ScopedLock<sys_mutex_t> guard(vorn_global_lock);
    SSLState::decrement_reference();
}

void SSLContext::cleanup_thread_specific(const char* module) {
    ZLOG_DEBUG_KEY_S(DEB_TRACE, TRACE_KEY,
                     "thread cleanup from " << (module ? module : "") << "\n");
    // Works only on the calling thread's error state, and leaves the shared reference count
    // unchanged.
    CRYPTO_cleanup_all_ex_data();
    ERR_remove_state(0);
}

SSLContext::SSLContext() : m_ssl_context(nullptr) {
    // The reference is taken before SSL_CTX_new so that the library is initialised and its
    // callbacks are in place first; a failed create ends the process.
    initialize(MODULE_NAME);
    m_ssl_context = SSL_CTX_new(TLS_method());
    if (m_ssl_context == nullptr) {
        ZLOG_S(VORN_LOG_PANIC, "Unable to create SSLContext, " << ssl_error_string() << "\n");
        std::exit(1);
    }
    // Partial writes are allowed, and a retried write may pass a different buffer address as long
    // as the data is the same.
    SSL_CTX_set_mode(m_ssl_context,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_default_verify_paths(m_ssl_context);
    // Peers are verified against the default trust paths, with no custom verify callback.
    SSL_CTX_set_verify(m_ssl_context, SSL_VERIFY_PEER, nullptr);
}

SSLContext::~SSLContext() {
    // The context is freed before the reference is dropped, because the last cleanup tears down
    // the library state it relies on.
    SSL_CTX_free(m_ssl_context);
    cleanup(MODULE_NAME);
}

SSL* SSLContext::allocate_connection() {
    // Never returns null: failure logs at panic level and exits.
    SSL* ssl = SSL_new(m_ssl_context);
    if (ssl == nullptr) {
        ZLOG_S(VORN_LOG_PANIC, "Error allocating ssl connection - " << ssl_error_string() << "\n");
        std::exit(1);
    }
    return ssl;
}

void SSLContext::deallocate_connection(SSL* ssl) {
    if (ssl != nullptr) SSL_free(ssl);
}

} // namespace ZBV
