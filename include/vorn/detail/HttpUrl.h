#pragma once

#include <string>

#include "vorn/export.h"

namespace ZBV {

// A URL split into its parts, with the whole text rebuilt after every change.
// Parts are stored as given: protocol, host and fragment unescaped, path and
// query escaped.
class VORN_EXPORT HttpUrl {
public:
    HttpUrl();
    explicit HttpUrl(const char* escaped_url);

    HttpUrl& reset(const char* escaped_url);
    HttpUrl& path(const char* escaped_path);
    HttpUrl& query(const char* escaped_query);
    HttpUrl& protocol(const char* unescaped_protocol);
    HttpUrl& host(const char* unescaped_host_port);
    HttpUrl& fragment(const char* unescaped_frag);
    void clear();

    const std::string& to_string() const { return m_url_escaped; }
    const std::string& path() const { return m_path; }
    const std::string& query() const { return m_query; }
    const std::string& protocol() const { return m_protocol; }
    const std::string& host() const { return m_host_port; }
    const std::string& fragment() const { return m_fragment; }

    // True when both protocol and host are known.
    bool absolute() const { return !m_protocol.empty() && !m_host_port.empty(); }

private:
    void rebuild();
    void store_path(const char* escaped_path);

    std::string m_url_escaped;
    std::string m_path;
    std::string m_query;
    std::string m_protocol;
    std::string m_host_port;
    std::string m_fragment;
};

} // namespace ZBV
