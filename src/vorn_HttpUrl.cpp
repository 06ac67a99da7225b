/*
 * Keeps an escaped URL's parts (protocol, host and port, path, query, fragment) together with
 * their joined text, m_url_escaped. Every setter and clear stores a part and then calls rebuild,
 * so the joined text follows each change. The path always starts with '/'.
 */
#include "vorn/detail/HttpUrl.h"

#include "vorn/utils/string.h"

namespace ZBV {

HttpUrl::HttpUrl() : m_url_escaped("/"), m_path("/") {}

HttpUrl::HttpUrl(const char* escaped_url) : HttpUrl() {
    reset(escaped_url);
}

HttpUrl& HttpUrl::reset(const char* escaped_url) {
    std::string path;
    // User and password are split off and dropped: they never travel in the URL text.
    split_url(escaped_url ? escaped_url : "", &m_protocol, &m_host_port, nullptr, nullptr, &path,
              &m_query, &m_fragment);
    store_path(path.c_str());
    rebuild();
    return *this;
}

HttpUrl& HttpUrl::path(const char* escaped_path) {
    store_path(escaped_path);
    rebuild();
    return *this;
}

HttpUrl& HttpUrl::query(const char* escaped_query) {
    m_query = escaped_query ? escaped_query : "";
    rebuild();
    return *this;
}

HttpUrl& HttpUrl::protocol(const char* unescaped_protocol) {
    m_protocol = unescaped_protocol ? unescaped_protocol : "";
    rebuild();
    return *this;
}

HttpUrl& HttpUrl::host(const char* unescaped_host_port) {
    m_host_port = unescaped_host_port ? unescaped_host_port : "";
    rebuild();
    return *this;
}

HttpUrl& HttpUrl::fragment(const char* unescaped_frag) {
    m_fragment = unescaped_frag ? unescaped_frag : "";
    rebuild();
    return *this;
}

void HttpUrl::clear() {
    m_path = "/";
    m_query.clear();
    m_protocol.clear();
    m_host_port.clear();
    m_fragment.clear();
    rebuild();
}

void HttpUrl::store_path(const char* escaped_path) {
    // "a/b" becomes "/a/b", and a null or empty path becomes "/".
    if (escaped_path == nullptr || escaped_path[0] != '/') {
        m_path = "/";
        if (escaped_path != nullptr) m_path += escaped_path;
    } else {
        m_path = escaped_path;
    }
}

void HttpUrl::rebuild() {
    m_url_escaped.clear();
    if (absolute()) {
        m_url_escaped += m_protocol;
        m_url_escaped += "://";
        m_url_escaped += m_host_port;
    }
    m_url_escaped += m_path;
    if (!m_query.empty()) {
        m_url_escaped += '?';
        m_url_escaped += m_query;
    }
    if (!m_fragment.empty()) {
        m_url_escaped += '#';
        m_url_escaped += m_fragment;
    }
}

} // namespace ZBV
