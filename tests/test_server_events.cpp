// The positions a connection gives the server's events, and what they tell
// about a request queued among them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/detail/RT_Message.h"
#include "vorn/private/ServerEvents.h"
#include "vorn/rt_fields.h"

using namespace ZBV;

namespace {

RT_Message event(const char* key, const std::vector<std::string>& services, int tag = 0) {
    RT_Message m;
    m.set_tag(tag);
    m.set_key(key);
    for (const std::string& s : services)
        m.append(FIDS::SERVICE_NAME, s.data(), static_cast<int>(s.size()));
    return m;
}

TEST(EventOf, KeysNameEventsWholeOrAsALeadingPart) {
    const struct {
        const char* key;
        CtrlEvent event;
    } rows[] = {{"DISCONNECTED", EVENT_DISCONNECTED},
                {"CONNECTED", EVENT_CONNECTED},
                {"SERVICE_ENABLE", EVENT_SERVICE_ENABLE},
                {"SERVICE_DISCONNECT", EVENT_SERVICE_DISCONNECT},
                {"SERVICE_DISABLE", EVENT_SERVICE_DISABLE},
                {"TERMINATE", EVENT_TERMINATE},
                {"SERVICE_DIS", EVENT_SERVICE_DISCONNECT}, // a leading part: the first match
                {"RECONNECTING", EVENT_NONE},
                {"", EVENT_NONE}};
    for (const auto& r : rows) EXPECT_EQ(r.event, event_of(event(r.key, {}))) << r.key;
}

// A loss at position P meets a stream whose place (the latest return of its
// service read before its request) comes before P.
TEST(EventPositions, ARequestAfterAReturnIsPastTheLossBeforeIt) {
    EventPositions p;
    const EventPos login = p.login(event("CONNECTED", {"ZBV1", "ZBV2"}));
    EXPECT_EQ(login, p.returned("ZBV1"));
    EXPECT_EQ(0u, p.lost("ZBV1"));

    const EventPos off = p.on_message(event("SERVICE_DISCONNECT", {"ZBV1"}));
    EXPECT_GT(off, login);
    EXPECT_EQ(off, p.lost("ZBV1"));
    EXPECT_EQ(0u, p.lost("ZBV2")); // another service's streams live on
    EXPECT_LT(p.returned("ZBV1"), off) << "a request now meets the loss";

    const EventPos on = p.on_message(event("SERVICE_ENABLE", {"ZBV1", "ZBV2"}));
    EXPECT_EQ(on, p.returned("ZBV1"));
    EXPECT_EQ(on, p.returned("ZBV2"));
    EXPECT_GT(p.returned("ZBV1"), off) << "a request now is past the loss";
    EXPECT_LT(p.lost("ZBV1"), on) << "nothing lost since the return";

    const EventPos dropped = p.on_message(event("DISCONNECTED", {}));
    EXPECT_EQ(dropped, p.lost("ZBV1"));
    EXPECT_EQ(dropped, p.lost("ZBV3"));
    const EventPos again = p.login(event("CONNECTED", {"ZBV1", "ZBV3"}));
    EXPECT_EQ(again, p.returned("ZBV1"));
    EXPECT_EQ(again, p.returned("ZBV3"));
}

// A login returns only what its reply lists: a request for a service it
// leaves out still meets the loss of the session before it.
TEST(EventPositions, ALoginReturnsTheServicesItsReplyLists) {
    EventPositions p;
    const EventPos first = p.login(event("CONNECTED", {"ZBV1", "ZBV2"}));
    p.on_message(event("SERVICE_DISCONNECT", {"ZBV1"}));
    const EventPos dropped = p.on_message(event("DISCONNECTED", {}));
    const EventPos again = p.login(event("CONNECTED", {"ZBV2"}));
    EXPECT_EQ(again, p.returned("ZBV2"));
    EXPECT_EQ(first, p.returned("ZBV1"));
    EXPECT_LT(p.returned("ZBV1"), dropped) << "a request for ZBV1 now meets the lost session";
    EXPECT_EQ(0u, p.returned("NEVER_LISTED"));
    const EventPos on = p.on_message(event("SERVICE_ENABLE", {"ZBV1"}));
    EXPECT_EQ(on, p.returned("ZBV1"));
}

TEST(EventPositions, DataAndOtherEventsDoNotMove) {
    EventPositions p;
    p.login(event("CONNECTED", {"ZBV1"}));
    const EventPos now = p.now();
    const RT_Message others[] = {event("SERVICE_DISCONNECT", {"ZBV1"}, 7),
                                 event("SERVICE_DISABLE", {"ZBV1"}), event("TERMINATE", {}),
                                 event("RECONNECTING", {})};
    for (const RT_Message& m : others) EXPECT_EQ(now, p.on_message(m));
    EXPECT_EQ(now, p.now());
    EXPECT_EQ(0u, p.lost("ZBV1"));
}

TEST(EventPositions, PastTheBoundTheOldestServiceIsForgotten) {
    EventPositions p(2);
    p.login(event("CONNECTED", {}));
    p.on_message(event("SERVICE_DISCONNECT", {"A"}));
    p.on_message(event("SERVICE_DISCONNECT", {"B"}));
    const EventPos c = p.on_message(event("SERVICE_DISCONNECT", {"C"}));
    EXPECT_EQ(c, p.lost("C"));
    EXPECT_EQ(0u, p.lost("A")); // forgotten: the session's loss, none
    EXPECT_NE(0u, p.lost("B"));
}

} // namespace
