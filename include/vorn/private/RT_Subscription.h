#pragma once
// The consumer's two kinds of subscription.
//
// A client subscription is what the application asked for (client tag,
// callback, closure, its own copy of the request). A server subscription is
// one stream with the server (server tag, state, service and key, the cached
// record and the client tags it serves). Both live in the tables of
// RT_ConsumerImpl and are touched only with the consumer lock held.
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>

#include "vorn/detail/Lock.h"
#include "vorn/detail/RT_Consumer.h"
#include "vorn/detail/RT_Record.h"
#include "vorn/detail/RT_Request.h"
#include "vorn/private/MessageQueue.h"

namespace ZBV {

typedef std::list<int> ClntTags_t;

struct SrvSubscription {
    enum State {
        STATE_EMPTY = 0,
        STATE_PENDING_SERVICE_ATTACH = 1, // held: service not announced
        STATE_PENDING_CONNECT = 2,        // requested; no complete image yet
        STATE_CONNECTED = 3,              // streaming; filed under (service, key)
        STATE_STALE_CONNECTED = 4,        // streaming, last message stale; filed
        STATE_PENDING_DISCONNECT = 5,     // cancel sent; only its tag waits for the close
        STATE_STALE_DISCONNECTED = 6,     // service or server lost
        STATE_DISCONNECTED = 7            // closed by the server
    };

    // in_cb: the callback guard.
    enum {
        CB_IDLE = 0,
        CB_RUNNING = 1,
        CB_TORN_DOWN = 2,      // dropped from the tables while its callback ran
        CB_CANCEL_DEFERRED = 3 // closed and cancelled while its callback ran
    };

    SrvSubscription();
    ~SrvSubscription();
    SrvSubscription(const SrvSubscription&) = delete;
    SrvSubscription& operator=(const SrvSubscription&) = delete;

    bool empty() const { return state == STATE_EMPTY; }

    int tag;
    char in_cb;
    State state;
    ClntTags_t clnt_tags; // oldest first
    std::string service;
    std::string key;                // as the first complete image named it
    std::unique_ptr<RT_Record> rec; // shared by every client of the stream
    // Its latest request's place among the server's events (ServerEvents.h).
    Place place;
    // A service's loss made it stale before its request was answered: the
    // server may still answer (a refusal, or an image served after the
    // service came back).
    bool answer_due;
};
typedef std::shared_ptr<SrvSubscription> ServerSubPtr;

typedef std::unordered_set<int> TagsType;

struct BulkSubInfo {
    explicit BulkSubInfo(bool master)
        : is_master(master),
          master_tag(-1),
          tags(master ? std::make_shared<TagsType>() : nullptr) {}

    bool is_master;
    int master_tag;                 // a member's master client tag
    std::shared_ptr<TagsType> tags; // a master's live member client tags
};

struct ClntSubscription : public Lockable {
    ClntSubscription();
    ClntSubscription(const ClntSubscription&) = delete;
    ClntSubscription& operator=(const ClntSubscription&) = delete;

    bool empty() const { return tag == -1; }

    int tag;
    int srv_tag;    // not set for a bulk master
    RT_Request req; // re-sent on recovery; its tag follows srv_tag
    RT_Consumer::MesgCB cb;
    void* closure;
    ClntTags_t::iterator tag_pointer; // this tag inside its server subscription's list
    bool has_tag_pointer;
    bool is_bulk;
    bool local_only; // a bulk master: no server subscription, no record
    BulkSubInfo bulk_info;
};
typedef std::shared_ptr<ClntSubscription> ClientSubPtr;

std::ostream& operator<<(std::ostream& os, const SrvSubscription& s);
std::ostream& operator<<(std::ostream& os, const ClntSubscription& c);

} // namespace ZBV
