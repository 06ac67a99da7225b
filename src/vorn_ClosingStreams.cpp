// The bounded set of cancelled streams waiting for the server's close.
#include "vorn/private/ClosingStreams.h"

#include <algorithm>
#include <iterator>

namespace ZBV {

// A limit of 0 is raised to 1, so add always has room after evicting one entry.
ClosingStreams::ClosingStreams(size_t limit) : m_limit(std::max<size_t>(limit, 1)) {}

// Returns the tag evicted to make room. It returns 0 when nothing was evicted or when the tag is
// already present, in which case nothing changes. Example with limit 2: adding 5, then 7, then 9
// removes 5 and returns 5.
int ClosingStreams::add(int tag, const std::string& service, const Place& place) {
    if (contains(tag)) return 0;
    int forgotten = 0;
    if (m_by_tag.size() >= m_limit) {
        forgotten = m_by_age.front();
        remove(forgotten);
    }
    m_by_age.push_back(tag);
    // The entry keeps the position of its tag in m_by_age, so remove can erase it there without a
    // search.
    m_by_tag.emplace(tag, Entry{std::prev(m_by_age.end()), service, place});
    m_by_service[service].insert(tag);
    return forgotten;
}

bool ClosingStreams::remove(int tag) {
    auto it = m_by_tag.find(tag);
    if (it == m_by_tag.end()) return false;
    auto svc = m_by_service.find(it->second.service);
    if (svc != m_by_service.end()) {
        svc->second.erase(tag);
        // A service with no tags left is dropped, so m_by_service holds only non-empty sets.
        if (svc->second.empty()) m_by_service.erase(svc);
    }
    m_by_age.erase(it->second.age);
    m_by_tag.erase(it);
    return true;
}

Place ClosingStreams::place(int tag) const {
    auto it = m_by_tag.find(tag);
    return it == m_by_tag.end() ? Place() : it->second.place;
}

const std::string& ClosingStreams::service(int tag) const {
    // A reference must be returned even for an unknown tag, hence the static empty string.
    static const std::string kNone;
    auto it = m_by_tag.find(tag);
    return it == m_by_tag.end() ? kNone : it->second.service;
}

std::vector<int> ClosingStreams::of_service(const std::string& service) const {
    auto svc = m_by_service.find(service);
    if (svc == m_by_service.end()) return std::vector<int>();
    return std::vector<int>(svc->second.begin(), svc->second.end());
}

std::vector<int> ClosingStreams::tags() const {
    std::vector<int> all(m_by_age.begin(), m_by_age.end());
    // The result is ordered by tag value, not by age.
    std::sort(all.begin(), all.end());
    return all;
}

void ClosingStreams::clear() {
    m_by_service.clear();
    m_by_tag.clear();
    m_by_age.clear();
}

} // namespace ZBV
