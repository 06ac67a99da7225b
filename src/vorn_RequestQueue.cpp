#include "vorn/private/RequestQueue.h"

namespace ZBV {

void RequestQueue::clear() {
    RequestList_t doomed;
    {
        ScopedLock<Lock> guard(*this);
        doomed.swap(list);
    }
    // The last shares are dropped outside the queue's lock.
}

} // namespace ZBV
