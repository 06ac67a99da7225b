#pragma once
// Requests on their way from the application to the communication thread.

#include <list>
#include <memory>

#include "vorn/detail/Lock.h"
#include "vorn/private/RT_RequestRep.h"

namespace ZBV {

typedef std::list<std::shared_ptr<RT_RequestRep>> RequestList_t;

class RequestQueue : public Lockable {
public:
    RequestQueue() : Lockable(false, false) {}
    ~RequestQueue() { clear(); }
    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // Drops every queued request under the queue's lock.
    void clear();

    // In the order added; guarded by the queue's lock.
    RequestList_t list;
};

} // namespace ZBV
