// The connection's server targets: setting, parsing and showing them.
#include "vorn/private/ConsumerConnection.h"

#include "vorn/detail/Lock.h"

namespace ZBV {

int ConsumerConnection::set_connection_info(const char* uri) {
    // A null URI is routed to the host, user and password overload with three nulls, instead of
    // being parsed.
    if (uri == nullptr) return set_connection_info(nullptr, nullptr, nullptr);
    ScopedLock<Lock> guard(*this);
    // The old targets go first. If parsing fails the list can stay empty, and connect then reports
    // "no server targets".
    connection_infos.clear();
    return parse_connection_info(uri);
}

int ConsumerConnection::set_connection_info(const char* host, const char* user,
                                            const char* passwd) {
    ScopedLock<Lock> guard(*this);
    return set_host_user_target(host, user, passwd, connection_infos);
}

int ConsumerConnection::set_connection_info(const char* host_port, const char* user,
                                            const char* file_name, const char* key,
                                            const char* counter, const char* path, bool force_input,
                                            bool machine_account) {
    ScopedLock<Lock> guard(*this);
    return set_otp_targets(host_port, user, file_name, key, counter, path, force_input,
                           machine_account, connection_infos);
}

// Takes no lock itself: the caller holds the connection lock.
int ConsumerConnection::parse_connection_info(const char* uri) {
    return parse_connection_targets(uri, connection_infos);
}

const char* ConsumerConnection::get_connection_info(size_t* size) {
    ScopedLock<Lock> guard(*this);
    // The text is kept in a member so the returned pointer stays valid until the next call.
    m_connection_string = connection_targets_text(connection_infos);
    if (size != nullptr) *size = m_connection_string.size();
    return m_connection_string.c_str();
}

std::vector<ConnectionInfo> ConsumerConnection::get_connection_infos() const {
    ScopedLock<Lock> guard(*this);
    // Returns a copy taken under the lock, so the caller never sees the list while it is changing.
    return connection_infos;
}

} // namespace ZBV
