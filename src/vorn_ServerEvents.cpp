// The server's events and the positions a connection gives them.
#include "vorn/private/ServerEvents.h"

#include <algorithm>

#include "vorn/detail/RT_Message.h"
#include "vorn/rt_fields.h"

namespace ZBV {

namespace {

// A key names an event when it equals the name, is a leading part of it, or
// is the name followed by a zero byte.
bool key_names(const char* key, int size, const char* name) {
    for (int i = 0; i < size; ++i) {
        if (key[i] != name[i]) return false;
        if (key[i] == '\0') return true;
    }
    return true;
}

} // namespace

CtrlEvent event_of(const RT_Message& msg) {
    int size = 0;
    const char* key = msg.get_key(&size);
    // An empty key is a protocol error: it reaches the control callback only.
    if (!key || size <= 0 || *key == '\0') return EVENT_NONE;
    static const struct {
        const char* name;
        CtrlEvent event;
    } kEvents[] = {{"DISCONNECTED", EVENT_DISCONNECTED},
                   {"CONNECTED", EVENT_CONNECTED},
                   {"SERVICE_ENABLE", EVENT_SERVICE_ENABLE},
                   {"SERVICE_DISCONNECT", EVENT_SERVICE_DISCONNECT},
                   {"SERVICE_DISABLE", EVENT_SERVICE_DISABLE},
                   {"TERMINATE", EVENT_TERMINATE}};
    for (const auto& e : kEvents)
        if (key_names(key, size, e.name)) return e.event;
    return EVENT_NONE;
}

EventPositions::EventPositions(size_t max_services)
    : m_max_services(std::max<size_t>(max_services, 1)) {}

EventPos EventPositions::login(const RT_Message& reply) {
    m_login = ++m_now;
    mark(reply, m_login, false);
    return m_login;
}

void EventPositions::mark(const RT_Message& msg, EventPos at, bool loss) {
    for (const RT_FidField& f : msg) {
        if (f.fid != FIDS::SERVICE_NAME) continue;
        Service& s = service(f.data.to_string());
        (loss ? s.lost : s.returned) = at;
    }
}

EventPos EventPositions::on_message(const RT_Message& msg) {
    if (msg.get_tag() != 0) return m_now;
    const CtrlEvent event = event_of(msg);
    switch (event) {
    case EVENT_DISCONNECTED:
        m_session_lost = ++m_now;
        return m_now;
    case EVENT_CONNECTED:
    case EVENT_SERVICE_ENABLE:
    case EVENT_SERVICE_DISCONNECT: {
        const EventPos at = ++m_now;
        mark(msg, at, event == EVENT_SERVICE_DISCONNECT);
        return at;
    }
    default:
        return m_now;
    }
}

EventPositions::Service& EventPositions::service(const std::string& name) {
    auto it = m_services.find(name);
    if (it != m_services.end()) return it->second;
    if (m_services.size() >= m_max_services) {
        // Only a server naming more services than a consumer keeps gets here.
        auto oldest = std::min_element(m_services.begin(), m_services.end(),
                                       [](const auto& a, const auto& b) {
                                           return std::max(a.second.returned, a.second.lost) <
                                                  std::max(b.second.returned, b.second.lost);
                                       });
        m_services.erase(oldest);
    }
    return m_services[name];
}

EventPos EventPositions::returned(const std::string& service) const {
    auto it = m_services.find(service);
    return it == m_services.end() ? 0 : it->second.returned;
}

EventPos EventPositions::lost(const std::string& service) const {
    auto it = m_services.find(service);
    return it == m_services.end() ? m_session_lost : std::max(m_session_lost, it->second.lost);
}

} // namespace ZBV
