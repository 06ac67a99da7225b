// The guarded callback call, the filter pass, features and their filters.
//
// invoke_cb runs every message callback: it fills in unchanged fields, times
// the callback, and applies the protocol by which a callback may cancel or
// tear down the subscription it is called for, or destroy the consumer. It
// runs on the thread that holds the consumer lock.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iomanip>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Feature.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/DeferredCancellation.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/log_text.h"
#include "vorn/private/monotonic_clock.h"
#include "vorn/rt_fields.h"
#include "vorn/utils/time.h"

namespace ZBV {

namespace {

// One item of the unchanged-fields list as a field id: leading white space
// and a sign allowed, digits up to the first other character. The list comes
// from the server, so anything else (no digits, out of range) is skipped.
bool parse_field_id(const std::string& item, int* fid) {
    // A zero byte inside the item ends the number like any other character.
    const char* begin = item.c_str();
    char* end = nullptr;
    // strtol sets errno only when it fails, so it is cleared first; a value left over from an
    // earlier call would otherwise reject a valid id as out of range.
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    // Rejects items with no digits, values beyond long, and, where long is wider than int, values
    // beyond int. Example: "12abc" gives 12, while "abc" leaves end at begin and is skipped.
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *fid = static_cast<int>(v);
    return true;
}

// Restores the subscription's in-callback mark when a callback throws.
void settle_mark_after_throw(RT_ConsumerImpl& c, SrvSubscription* s) {
    // The callback asked for its subscription to be cancelled but will not reach the normal return
    // path, so the cancel is sent here, after the stream is marked disconnected.
    if (s->in_cb == SrvSubscription::CB_CANCEL_DEFERRED) {
        s->in_cb = SrvSubscription::CB_IDLE;
        s->state = SrvSubscription::STATE_DISCONNECTED;
        c.cancel_server(s->tag);
    }
    s->in_cb = SrvSubscription::CB_IDLE;
}

} // namespace

// Splits on commas, skips empty and unparsable items, and keeps duplicates. Example "10,,x,25":
// "10" is kept, the empty item between the commas is skipped, "x" fails, and the last item runs to
// the end, giving {10, 25}. A trailing comma moves pos past the end and ends the loop.
void parse_unchanged_fields(const char* text, size_t size, std::vector<int>* ids) {
    ids->clear();
    if (!text || size == 0) return;
    // The text is bounded by size, not by a terminating zero, so it is copied with its length.
    const std::string list(text, size);
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        int fid = 0;
        if (comma > pos && parse_field_id(list.substr(pos, comma - pos), &fid)) ids->push_back(fid);
        pos = comma + 1;
    }
}

void RT_ConsumerImpl::fill_unchanged_fields(RT_Message* msg, const RT_Record* rec) const {
    int size = 0;
    const char* list = msg->get(FIDS::UNCHANGED_FIELDS, &size);
    std::vector<int> ids;
    // A negative size reported by get is treated as an empty list.
    parse_unchanged_fields(list, size > 0 ? static_cast<size_t>(size) : 0, &ids);
    for (int fid : ids) {
        int vlen = 0;
        const char* v = rec->get(fid, &vlen);
        // A field the record lacks is still set, with an empty value of length 0.
        msg->set(fid, v ? v : "", v ? vlen : 0);
    }
    // The raw list is removed so the callback sees only the filled-in fields.
    msg->erase(FIDS::UNCHANGED_FIELDS);
}

rt_errno RT_ConsumerImpl::invoke_cb(SrvSubscription* srv_s, RT_Consumer::MesgCB cb, int clnt_tag,
                                    RT_Message* msg, RT_Record* rec, void* closure) {
    // With no callback the mark stays as it was and nothing is timed.
    if (!cb) return RT_NO_ERROR;
    // While the callback runs, other code may change this mark; the switch below reads the changed
    // value.
    srv_s->in_cb = SrvSubscription::CB_RUNNING;
    const double threshold = m_cb_warn_time_threshold_us.load(std::memory_order_relaxed);
    // A threshold below 1 truncates to 0, which turns timing off; for example, 0.5 disables it.
    const bool timed = static_cast<size_t>(threshold) > 0;
    // Wall time of the callback, not the process's processor time (other
    // threads would inflate it).
    clock_type start;
    if (timed) start = monotonic_stamp();
    try {
        if (is_send_unchanged_fields.load(std::memory_order_relaxed) && rec && rec->holds_record())
            fill_unchanged_fields(msg, rec);
        const CancellationWindow window; // the application's code
        cb(clnt_tag, msg, rec, closure);
    } catch (...) {
        // The deferred cancel is sent only while the dispatch is still flagged; otherwise only the
        // mark is reset.
        if (in_dispatch)
            settle_mark_after_throw(*this, srv_s);
        else
            srv_s->in_cb = SrvSubscription::CB_IDLE;
        throw;
    }
    if (timed) {
        const double elapsed = monotonic_stamp() - start;
        const uint64_t count = m_cb_count.load(std::memory_order_relaxed);
        // Running mean of all timed calls. Example: count 3 and average 10 with elapsed 30 gives
        // (30 + 30) / 4 = 15.
        const double avg =
            (static_cast<double>(count) * m_avg_cb_time_us.load(std::memory_order_relaxed) +
             elapsed) /
            static_cast<double>(count + 1);
        m_avg_cb_time_us.store(avg, std::memory_order_relaxed);
        // budget is the number of warnings still allowed. The warning number is CB_WARN_LIMIT_MAX
        // + 1 - budget, so a full budget gives warning #1 and at 0 the warnings stop.
        const size_t budget = m_cb_warn_limit.load(std::memory_order_relaxed);
        if (elapsed >= threshold && budget != 0) {
            const char* etext = msg->get_error_description();
            ZLOG_S(VORN_LOG_WARN,
                   std::fixed << std::setprecision(0) << "Spent in call-back: " << elapsed
                              << " usec, warning threshold: " << threshold << " usec, total calls: "
                              << count + 1 << ", average cb time: " << avg << " usec"
                              << ", warning # " << (CB_WARN_LIMIT_MAX + 1 - budget) << "/"
                              << CB_WARN_LIMIT_MAX
                              << ", queue size: " << connection.get_num_messages()
                              << ", avg msg age: " << connection.avg_msg_age() << " usec"
                              << ", msg key: " << outside_text(msg->get_key())
                              << ", tag: " << msg->get_tag() << ", size: " << msg->size()
                              << ", fields #: " << msg->count()
                              << ", e: " << static_cast<int>(msg->get_error()) << ", "
                              << outside_text(etext) << "\n");
            m_cb_warn_limit.store(budget - 1, std::memory_order_relaxed);
        }
        // The count grows only for timed calls, so the average covers only those.
        m_cb_count.store(count + 1, std::memory_order_relaxed);
    }
    // in_dispatch was cleared during the callback, so RT_E_SHUTDOWN is returned for the caller to
    // end the dispatch.
    if (!in_dispatch) {
        srv_s->in_cb = SrvSubscription::CB_IDLE;
        return RT_E_SHUTDOWN;
    }
    switch (srv_s->in_cb) {
    case SrvSubscription::CB_CANCEL_DEFERRED:
        srv_s->in_cb = SrvSubscription::CB_IDLE;
        // The cancel is sent only now, so the subscription stays intact for the whole callback.
        cancel_server(srv_s->tag);
        return RT_NO_ERROR;
    case SrvSubscription::CB_TORN_DOWN:
        srv_s->in_cb = SrvSubscription::CB_IDLE;
        return RT_E_NO_CONN;
    default:
        srv_s->in_cb = SrvSubscription::CB_IDLE;
        return RT_NO_ERROR;
    }
}

bool RT_ConsumerImpl::process_filters(RT_Message& msg, RT_Record& rec) {
    for (RT_FilterBase* f : m_filters) {
        // The base filter_off returns true, so a filter sees messages only if it overrides it.
        if (!f->is_active() || f->filter_off(msg.get_tag(), msg)) continue;
        // The record takes the message only when the filter asks for it and the message is neither
        // an error nor stale. The pass always reports true.
        if (f->on_message(msg.get_tag(), msg, rec) && !msg.is_error() && !msg.is_stale())
            rec.apply(msg, true);
    }
    return true;
}

size_t RT_ConsumerImpl::cb_warn_time_threshold() const {
    return static_cast<size_t>(m_cb_warn_time_threshold_us.load(std::memory_order_relaxed));
}

void RT_ConsumerImpl::cb_warn_time_threshold(size_t usecs) {
    m_cb_warn_time_threshold_us.store(static_cast<double>(usecs), std::memory_order_relaxed);
    // Any new threshold restores the full warning budget.
    m_cb_warn_limit.store(CB_WARN_LIMIT_MAX, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- features

bool RT_ConsumerImpl::enable(RT_Feature& feature) {
    const std::type_info& type = feature.feature_type();
    for (RT_FilterBase* f : m_filters)
        if (f->feature_type() == type) return f->is_active() ? true : f->start();
    filter_ptr_type made = feature.get_impl()->create_filter(*this);
    if (!made) return false;
    // The filter list takes over the released pointer.
    m_filters.push_back(made.release());
    return m_filters.back()->is_active();
}

bool RT_ConsumerImpl::disable(RT_Feature& feature) {
    const std::type_info& type = feature.feature_type();
    for (RT_FilterBase* f : m_filters)
        if (f->feature_type() == type) return f->is_active() ? f->stop() : true;
    return true;
}

bool RT_ConsumerImpl::is_active(RT_Feature& feature) const {
    const std::type_info& type = feature.feature_type();
    for (RT_FilterBase* f : m_filters)
        if (f->feature_type() == type) return f->is_active();
    return false;
}

void RT_ConsumerImpl::produce_msg(RT_Message& msg) {
    ScopedLock<Lock> guard(*this);
    // The message is copied with its enqueue time, under the consumer lock, because dispatch
    // splices this list while holding that lock.
    m_produced_messages.push_back(QueuedMsg(new RT_Message(msg), monotonic_stamp()));
    // A dispatch waiting on another thread has work now.
    if (dispatch_waiting) send_notify(connection.get_thread_comm_sock(), 0);
}

RT_Feature::RT_Feature(RT_FeatureImpl* impl) : m_feature_impl(impl) {
    // Rejecting a null impl lets every other member dereference m_feature_impl without a check.
    if (!impl) throw std::runtime_error("NULL impl ctor parameter");
}

RT_Feature::~RT_Feature() {
    // The feature owns its impl.
    delete m_feature_impl;
}

bool RT_Feature::enable(RT_Consumer& consumer) {
    const DeferredCancellation held; // as a call of the consumer
    // The qualified call skips virtual dispatch, so the base overload runs; it resolves the
    // consumer before calling the override.
    return m_feature_impl->RT_FeatureImpl::enable(consumer);
}
bool RT_Feature::disable(RT_Consumer& consumer) {
    const DeferredCancellation held; // as a call of the consumer
    return m_feature_impl->RT_FeatureImpl::disable(consumer);
}
bool RT_Feature::is_active(const RT_Consumer& consumer) const {
    const DeferredCancellation held; // as a call of the consumer
    return m_feature_impl->RT_FeatureImpl::is_active(consumer);
}
const std::type_info& RT_Feature::feature_type() const {
    return m_feature_impl->feature_type();
}

bool RT_FeatureImpl::enable(RT_Consumer& consumer) {
    RT_ConsumerImpl* c = RT_ConsumerImpl::of(consumer);
    // A consumer that of() cannot resolve gives false.
    return c ? enable(*c) : false;
}
bool RT_FeatureImpl::disable(RT_Consumer& consumer) {
    RT_ConsumerImpl* c = RT_ConsumerImpl::of(consumer);
    return c ? disable(*c) : false;
}
bool RT_FeatureImpl::is_active(const RT_Consumer& consumer) const {
    const RT_ConsumerImpl* c = RT_ConsumerImpl::of(consumer);
    return c ? is_active(*c) : false;
}

bool RT_FilterBase::on_request(int, const RT_RequestRep&) {
    return true;
}
bool RT_FilterBase::filter_off(int, const RT_Message&) {
    // The base filter opts out of every message by default.
    return true;
}
void RT_FilterBase::on_control(bool, RT_Message&) {}
bool RT_FilterBase::start() {
    m_on_off = true;
    return true;
}
bool RT_FilterBase::stop() {
    m_on_off = false;
    return true;
}

void RT_FilterBase::produce_msg(RT_Message& msg) {
    const char* name = feature_type().name();
    // A type name beginning with '*' loses that character before it becomes the originator id.
    if (*name == '*') ++name;
    msg.get_rep()->m_originator_id = name;
    // The consumer queues a copy under its own lock and wakes a waiting dispatch.
    m_consumer->produce_msg(msg);
}

} // namespace ZBV
