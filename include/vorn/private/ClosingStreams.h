#pragma once
// Streams the consumer cancelled and whose closing message the server has
// yet to send. A late message for one of them is still recognised (and
// dropped), and its close ends the wait. Only the tag and the service are
// kept, the record went with the cancel; and only so many: a server that
// never closes must not make the consumer remember every stream it ever
// cancelled. Past the limit the stream that has waited longest is forgotten,
// and a late message for it is one for an unknown tag.
//
// Consumer lock held (a field of RT_ConsumerImpl).
#include <cstddef>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorn/private/MessageQueue.h"

namespace ZBV {

class ClosingStreams {
public:
    // limit 0 counts as 1.
    explicit ClosingStreams(size_t limit);

    // Remembers a cancelled stream and the session its cancel went out on,
    // the only one that can close it; the tag forgotten to make room, or 0.
    int add(int tag, const std::string& service, SessionNo cancelled_on);
    bool contains(int tag) const { return m_by_tag.count(tag) != 0; }
    // The session a remembered stream's cancel went out on; 0 when unknown.
    SessionNo cancelled_on(int tag) const;
    // Forgets one; false when it was not remembered.
    bool remove(int tag);
    // The streams of one service, and all of them; ascending tags.
    std::vector<int> of_service(const std::string& service) const;
    std::vector<int> tags() const;
    void clear();
    size_t size() const { return m_by_tag.size(); }
    size_t limit() const { return m_limit; }

private:
    struct Entry {
        std::list<int>::iterator age;
        std::string service;
        SessionNo cancelled_on;
    };

    size_t m_limit;
    std::list<int> m_by_age; // longest waiting first
    std::unordered_map<int, Entry> m_by_tag;
    std::unordered_map<std::string, std::set<int>> m_by_service;
};

} // namespace ZBV
