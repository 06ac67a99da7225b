#pragma once
// The server's events (tag-0 messages) and a request's place among them.
//
// A connection numbers what it reads that changes where a request can go:
// each login, each loss of the session, each return and each loss of a
// service. A request remembers the latest return of its service read before
// it was queued (its place). A loss read after that return can have met the
// request; a loss read before that return cannot: the library had already
// seen the service come back when it sent the request, so the server took
// the request after the loss.
// That one rule covers a session lost and back (a login returns the
// services its reply lists, and no other) and a service lost and back inside
// one session.
//
// Not thread-safe: the connection guards it (see ConsumerConnection.h).
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace ZBV {

class RT_Message;

enum CtrlEvent {
    EVENT_NONE,
    EVENT_DISCONNECTED,
    EVENT_CONNECTED,
    EVENT_SERVICE_ENABLE,
    EVENT_SERVICE_DISCONNECT,
    EVENT_SERVICE_DISABLE,
    EVENT_TERMINATE
};
// What a control message's key names.
CtrlEvent event_of(const RT_Message& msg);

// The services a consumer keeps apart, at most.
constexpr size_t kMaxServices = 4096;

typedef uint64_t EventPos;
// After every event: what the library makes itself concerns every request.
constexpr EventPos kAfterEveryEvent = UINT64_MAX;

// A request's place: the latest return of its service read before it was
// queued, and the latest login (the session it goes out on). A login that
// leaves the service out makes the two differ: such a request meets the
// session's loss before it, yet the new session answers it (a refusal).
struct Place {
    EventPos returned = 0;
    EventPos session = 0;
};

class EventPositions {
public:
    // At most max_services services are remembered apart; past that the one
    // touched longest ago is forgotten and counts as never returned (a
    // request then meets a loss it may have missed: a stale mark too many,
    // never one too few).
    explicit EventPositions(size_t max_services = kMaxServices);

    EventPos now() const { return m_now; }
    // A session begins: the services its login reply lists are back. One it
    // leaves out is not: a request for it gets the new session's refusal.
    EventPos login(const RT_Message& reply);
    // A message read from the server or made by the connection: a loss or a
    // return moves the positions of what it names; its position either way.
    EventPos on_message(const RT_Message& msg);
    // The latest return of a service (a login listing it counts), and its
    // latest loss (a lost session counts).
    EventPos returned(const std::string& service) const;
    EventPos lost(const std::string& service) const;
    // A request for service queued now.
    Place place_of(const std::string& service) const { return {returned(service), m_login}; }

private:
    struct Service {
        EventPos returned = 0;
        EventPos lost = 0;
    };
    Service& service(const std::string& name);
    // Each service a message names moves to at.
    void mark(const RT_Message& msg, EventPos at, bool loss);

    size_t m_max_services;
    EventPos m_now = 0;
    EventPos m_login = 0;
    EventPos m_session_lost = 0;
    std::unordered_map<std::string, Service> m_services;
};

} // namespace ZBV
