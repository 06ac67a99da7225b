#pragma once
// Raw requests through a library connection to a server, and the messages
// that come back, kept in order so a test can tell what came before what.
#include <memory>
#include <string>
#include <vector>

#include "peers/sim_server.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/ConsumerConnection.h"
#include "vorn/rt_fields.h"

namespace vorn_test {

// A connection's requests and what comes back, with the tags it has used.
class Exchange {
public:
    explicit Exchange(ZBV::ConsumerConnection& conn) : m_conn(conn) {}

    int send(ZBV::RT_Request::ReqType type, const char* service, const char* key) {
        ZBV::RT_RequestRep r;
        r.tag = m_next_tag++;
        r.type = type;
        r.service = service;
        r.key = key;
        m_conn.add_request(&r);
        return r.tag;
    }
    void cancel(int tag) { m_conn.add_cancel(tag); }
    // The first message from index `from` on with this tag (0: an event) and,
    // when given, this key; null if none came yet.
    const ZBV::RT_Message* find(int tag, size_t from = 0, const char* key = nullptr) {
        collect();
        for (size_t i = from; i < m_got.size(); ++i)
            if (m_got[i]->get_tag() == tag && (!key || std::string(key) == m_got[i]->get_key()))
                return m_got[i].get();
        return nullptr;
    }
    // The same, waited for; null after the time-out.
    const ZBV::RT_Message* wait(int tag, size_t from = 0, const char* key = nullptr) {
        const ZBV::RT_Message* found = nullptr;
        vorn_sim::SimServer::wait_for([&] { return (found = find(tag, from, key)) != nullptr; });
        return found;
    }
    size_t index_of(const ZBV::RT_Message* m) const {
        for (size_t i = 0; i < m_got.size(); ++i)
            if (m_got[i].get() == m) return i;
        return m_got.size();
    }
    size_t size() {
        collect();
        return m_got.size();
    }

private:
    void collect() {
        ZBV::QueuedMsgs_t taken;
        m_conn.get_messages(taken);
        for (ZBV::QueuedMsg& q : taken) m_got.emplace_back(q.release());
    }

    ZBV::ConsumerConnection& m_conn;
    std::vector<std::unique_ptr<ZBV::RT_Message>> m_got;
    int m_next_tag = 1;
};

// The SERVICE_NAME fields of a login reply or a service event, in order.
inline std::vector<std::string> service_names(const ZBV::RT_Message& m) {
    std::vector<std::string> names;
    for (int i = 0; i < m.count(); ++i)
        if (m.get_by_idx(i).fid == ZBV::FIDS::SERVICE_NAME)
            names.push_back(m.get_by_idx(i).data.to_string());
    return names;
}

} // namespace vorn_test
