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

#include "vorn/private/ServerEvents.h"

namespace ZBV {

class ClosingStreams {
public:
    // limit 0 counts as 1.
    explicit ClosingStreams(size_t limit);

    // Remembers a cancelled stream and the place among the server's events
    // it waits from (ServerEvents.h: its cancel's, or its request's when no
    // cancel went out); the tag forgotten to make room, or 0.
    int add(int tag, const std::string& service, const Place& place);
    bool contains(int tag) const { return m_by_tag.count(tag) != 0; }
    // Of a remembered stream; zeros when unknown.
    Place place(int tag) const;
    const std::string& service(int tag) const;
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
        Place place;
    };

    size_t m_limit;
    std::list<int> m_by_age; // longest waiting first
    std::unordered_map<int, Entry> m_by_tag;
    std::unordered_map<std::string, std::set<int>> m_by_service;
};

} // namespace ZBV
