// The subscription registry: client and server subscriptions, their tags, the
// (service, key) map of streaming subscriptions, the index of streams by
// service, cancels, the streams waiting for the server's close, and lookups.
//
// Every operation runs with the consumer lock held (cancel takes it itself,
// the others are reached through locked operations or dispatch).
#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/log_text.h"

namespace ZBV {

// Tag -1 marks a subscription that no table holds yet, and new_server_subscription replaces it.
// The state stays STATE_EMPTY until the caller sets one. A record is made up front, so get_record
// can test holds_record/holds_message without a null check on every path but the one it already
// has.
SrvSubscription::SrvSubscription()
    : tag(-1),
      in_cb(CB_IDLE),
      state(STATE_EMPTY),
      rec(new RT_Record()),
      place(),
      answer_due(false) {}

SrvSubscription::~SrvSubscription() {
    tag = -1;
    state = STATE_EMPTY;
    clnt_tags.clear();
}

// srv_tag stays -1 for a local-only subscription, since new_clnt_subscription sets it only when a
// server subscription is made. has_tag_pointer starts false, so detach_client falls back to a
// search by value.
ClntSubscription::ClntSubscription()
    : Lockable(false, false),
      tag(-1),
      srv_tag(-1),
      cb(nullptr),
      closure(nullptr),
      has_tag_pointer(false),
      is_bulk(false),
      local_only(false),
      bulk_info(false) {}

// Prints "NULL" when the record has been swapped out, as move_to_fresh_tag does to the old
// subscription. get_record's warning uses this text.
std::ostream& operator<<(std::ostream& os, const SrvSubscription& s) {
    os << "Srv subs, tag: " << s.tag << ", state: " << static_cast<int>(s.state)
       << ", svc: " << outside_text(s.service) << ", key: " << outside_text(s.key)
       << ", clients #: " << s.clnt_tags.size() << ", rec: ";
    if (s.rec)
        os << *s.rec;
    else
        os << "NULL";
    return os;
}

std::ostream& operator<<(std::ostream& os, const ClntSubscription& c) {
    return os << "Client subs, clnt/svr tags[" << c.tag << "/" << c.srv_tag << "], req: " << c.req;
}

namespace {

// The erase-remove pair drops every copy of the tag, not only the first.
void remove_all(std::vector<int>& v, int tag) {
    v.erase(std::remove(v.begin(), v.end(), tag), v.end());
}

// Takes the client's tag out of its server subscription's list.
void detach_client(SrvSubscription& srv, ClntSubscription& clnt) {
    // Erases through the iterator stored by new_clnt_subscription, then clears the flag so a
    // second detach never reuses that iterator. Without one, remove takes out every entry equal to
    // the client tag.
    if (clnt.has_tag_pointer) {
        srv.clnt_tags.erase(clnt.tag_pointer);
        clnt.has_tag_pointer = false;
    } else {
        srv.clnt_tags.remove(clnt.tag);
    }
}

void log_missing_server(const ClntSubscription& clnt) {
    ZLOG_S(VORN_LOG_ERROR, "Subscription with tag "
                               << clnt.tag << " has a server tag of " << clnt.srv_tag
                               << ", but no server subscription with this tag exists\n");
}

} // namespace

// Tags come from a counter, so each call gets a tag no earlier call got. The subscription enters
// server_subs and the per-service index together; drop_server_sub undoes both. The state is left
// for the caller to set.
ServerSubPtr RT_ConsumerImpl::new_server_subscription(const std::string& service) {
    const int tag = next_server_tag++;
    ServerSubPtr s = std::make_shared<SrvSubscription>();
    server_subs.emplace(tag, s);
    s->tag = tag;
    s->service = service;
    m_streams_by_service[service].insert(tag);
    return s;
}

// Removing the service's entry once its last tag goes keeps client_tags_of from walking empty
// sets. srv_sub_map is not touched here: cancel_server erases the (service, key) entry itself
// before it gets here.
void RT_ConsumerImpl::drop_server_sub(std::map<int, ServerSubPtr>::iterator it) {
    auto svc = m_streams_by_service.find(it->second->service);
    if (svc != m_streams_by_service.end()) {
        svc->second.erase(it->first);
        if (svc->second.empty()) m_streams_by_service.erase(svc);
    }
    server_subs.erase(it);
}

// m_closing keeps the tag until its close arrives, so absorb_closing_msg can swallow what the
// stream still sends. When m_closing is full, add returns the tag it dropped (non-zero), and only
// that case is logged.
void RT_ConsumerImpl::wait_for_close(std::map<int, ServerSubPtr>::iterator it, const Place& place) {
    it->second->state = SrvSubscription::STATE_PENDING_DISCONNECT;
    const int forgotten = m_closing.add(it->first, it->second->service, place);
    if (forgotten != 0)
        ZLOG_SITE_S(VORN_LOG_WARN, "Cancelled stream " << forgotten
                                                       << " forgotten: " << m_closing.limit()
                                                       << " streams wait for the server's close\n");
    // Dispatch may still hold the subscription; the record goes with the last holder.
    drop_server_sub(it);
}

// The fresh tag takes over the key, the record and the client list, and each client's srv_tag and
// request tag are redirected to it. Clients missing from client_subs are skipped. The old
// subscription is left with no record or clients under its old tag, and callers drop or cancel it.
ServerSubPtr RT_ConsumerImpl::move_to_fresh_tag(const ServerSubPtr& old) {
    const ServerSubPtr fresh = new_server_subscription(old->service);
    fresh->state = SrvSubscription::STATE_STALE_DISCONNECTED;
    fresh->key = old->key;
    fresh->rec.swap(old->rec);
    fresh->clnt_tags.swap(old->clnt_tags); // the clients' tag_pointer stay valid
    for (int clnt_tag : fresh->clnt_tags) {
        auto cit = client_subs.find(clnt_tag);
        if (cit == client_subs.end()) continue;
        cit->second->srv_tag = fresh->tag;
        cit->second->req.get_rep()->tag = fresh->tag;
    }
    return fresh;
}

// Clients move to a fresh tag first, whatever happens to the old one. If the connection reports a
// loss of the service after position, the old tag is only settled and dropped, with nothing sent.
// Otherwise a cancel goes out and the tag waits for its close.
void RT_ConsumerImpl::cancel_stale_tag(std::map<int, ServerSubPtr>::iterator it,
                                       EventPos position) {
    const ServerSubPtr old = it->second;
    move_to_fresh_tag(old);
    if (connection.lost_since(old->service, position)) {
        // A loss read after this message ended the stream at the server.
        m_settled.add(it->first, old->service, old->place);
        show_filters_cancel(it->first);
        drop_server_sub(it);
        return;
    }
    // The text is fixed: operators search for it.
    ZLOG_SITE_S(VORN_LOG_WARN, "Sending a cancel for invalid tag: " << it->first << "\n");
    // Sent even after a loss read before the message: this server still streams the tag.
    wait_for_close(it, connection.add_cancel(it->first, old->service));
}

// Unlike cancel_stale_tag, no cancel is ever sent for the old tag; the caller gets the fresh
// subscription holding the clients.
ServerSubPtr RT_ConsumerImpl::leave_unanswered_tag(std::map<int, ServerSubPtr>::iterator it) {
    const ServerSubPtr old = it->second;
    const ServerSubPtr fresh = move_to_fresh_tag(old);
    // Its answer may still come: taken silently then (an image is cancelled).
    m_settled.add(it->first, old->service, old->place);
    show_filters_cancel(it->first);
    drop_server_sub(it);
    return fresh;
}

// The place returned by add_cancel_unless_lost is what m_closing keeps with the tag.
void RT_ConsumerImpl::send_cancel(std::map<int, ServerSubPtr>::iterator it) {
    const SrvSubscription& s = *it->second;
    // Unsent, the tag waits for the loss already read, whose dispatch ends
    // the wait; what the stream sent before it is still recognised.
    wait_for_close(it, connection.add_cancel_unless_lost(it->first, s.service, s.place));
}

// Gathers the clients of every server subscription of the service, skipping index tags with no
// subscription, and sorts them ascending. An unknown service gives an empty vector. Duplicates are
// kept.
std::vector<int> RT_ConsumerImpl::client_tags_of(const std::string& service) const {
    std::vector<int> tags;
    auto svc = m_streams_by_service.find(service);
    if (svc == m_streams_by_service.end()) return tags;
    for (int srv_tag : svc->second) {
        auto sit = server_subs.find(srv_tag);
        if (sit == server_subs.end()) continue;
        tags.insert(tags.end(), sit->second->clnt_tags.begin(), sit->second->clnt_tags.end());
    }
    std::sort(tags.begin(), tags.end());
    return tags;
}

// Returns true when the message belongs to a settled or closing tag and must not be dispatched,
// false otherwise. Settled tags are checked first.
bool RT_ConsumerImpl::absorb_closing_msg(const RT_Message& msg, EventPos position) {
    const int tag = msg.get_tag();
    if (m_settled.contains(tag)) {
        // The answer to its request or cancel, late: taken silently. Both
        // may come (a refusal, then the close of a cancel sent before the
        // loss was read): the tag stays settled until a lost session.
        if (msg.is_closed()) return true;
        // Copied before remove, which would drop the entry it comes from.
        const std::string service = m_settled.service(tag);
        // Served late, then ended by a loss read after it: nothing to cancel,
        // and the rest of what it sent before that loss is taken silently too.
        if (connection.lost_since(service, position)) return true;
        // A settled tag streaming with no loss after it moves from m_settled to m_closing, with a
        // fresh cancel.
        m_settled.remove(tag);
        // A server that streams on after reporting its service lost.
        ZLOG_SITE_S(VORN_LOG_WARN, "Sending a cancel for invalid tag: " << tag << "\n");
        m_closing.add(tag, service, connection.add_cancel(tag, service));
        return true;
    }
    // Every message of a closing tag is absorbed, but only the close ends the wait and tells the
    // filters.
    if (!m_closing.contains(tag)) return false;
    if (msg.is_closed()) {
        m_closing.remove(tag);
        show_filters_cancel(tag); // as when the stream was removed at its close
    }
    return true;
}

// Each non-local client gets its own new server subscription here. The request's tag is rewritten
// to the server tag, and the client keeps an iterator into the server's client list. A local-only
// client gets no server subscription.
ClientSubPtr RT_ConsumerImpl::new_clnt_subscription(const RT_Request& req,
                                                    const std::string& service,
                                                    SrvSubscription::State state,
                                                    RT_Consumer::MesgCB cb, void* closure,
                                                    bool local_only) {
    const int tag = next_client_tag++;
    ClientSubPtr c = std::make_shared<ClntSubscription>();
    client_subs.emplace(tag, c);
    // While is_send_unchanged_fields is set, each new client subscription turns caching on, which
    // get_record needs before it returns any record.
    if (is_send_unchanged_fields.load(std::memory_order_relaxed)) enable_caching(true);
    c->tag = tag;
    c->req = req;
    c->cb = cb;
    c->closure = closure;
    c->local_only = local_only;
    if (!local_only) {
        ServerSubPtr s = new_server_subscription(service);
        s->state = state;
        c->tag_pointer = s->clnt_tags.insert(s->clnt_tags.end(), tag);
        c->has_tag_pointer = true;
        c->srv_tag = s->tag;
        c->req.get_rep()->tag = s->tag;
    }
    return c;
}

// The lock is taken here, so callers that already hold it use cancel_internal.
rt_errno RT_ConsumerImpl::cancel(int clnt_tag, void** closure) {
    ScopedLock<Lock> guard(*this);
    return cancel_internal(clnt_tag, closure);
}

rt_errno RT_ConsumerImpl::cancel_internal(int clnt_tag, void** closure) {
    auto it = client_subs.find(clnt_tag);
    // An unknown or empty tag fails with RT_E_INVAL and a null closure.
    if (it == client_subs.end() || it->second->empty()) {
        ZLOG_S(VORN_LOG_ERROR, "Invalid client tag: " << clnt_tag << "\n");
        if (closure) *closure = nullptr;
        return RT_E_INVAL;
    }
    // The copy keeps the client alive while cancel_client erases it from client_subs.
    ClientSubPtr clnt = it->second;
    return cancel_client(clnt, closure);
}

rt_errno RT_ConsumerImpl::cancel_client(ClientSubPtr clnt, void** closure) {
    if (clnt->is_bulk && clnt->bulk_info.is_master) return cancel_bulk_client(clnt, closure);

    ClientSubPtr master;
    bool master_now_empty = false;
    // A member first leaves its master's tag set under the master's lock. If the master is gone or
    // no longer a master with a tag set, it returns RT_E_NOT_FOUND before any other change, and
    // the member stays in client_subs.
    if (clnt->is_bulk) {
        auto mit = client_subs.find(clnt->bulk_info.master_tag);
        if (mit != client_subs.end()) master = mit->second;
        bool valid = false;
        if (master) {
            ScopedLock<Lock> mguard(*master);
            if (master->is_bulk && master->bulk_info.is_master && master->bulk_info.tags) {
                master->bulk_info.tags->erase(clnt->tag);
                master_now_empty = master->bulk_info.tags->empty();
                valid = true;
            }
        }
        if (!valid) {
            ZLOG_S(VORN_LOG_ERROR,
                   "Invalid master bulk subscription or the master bulk subscription has been "
                   "cancelled while cancelling this non-master bulk subscription.\n");
            return RT_E_NOT_FOUND;
        }
    }

    // Taken off the pending callback and cut fan-out lists, so no queued delivery reaches a
    // cancelled tag.
    remove_all(cb_tags, clnt->tag);
    remove_all(m_cut_fan_out.tags, clnt->tag);
    auto sit = server_subs.find(clnt->srv_tag);
    if (sit != server_subs.end()) {
        ServerSubPtr srv = sit->second;
        detach_client(*srv, *clnt);
        // The server stream is cancelled only when its last client leaves.
        if (srv->clnt_tags.empty()) cancel_server(srv->tag);
    } else {
        log_missing_server(*clnt);
    }
    // Gives the member's closure. If the member was the master's last one, cancel_bulk_client
    // below overwrites it with the master's closure.
    if (closure) *closure = clnt->closure;

    rt_errno rc = RT_NO_ERROR;
    if (master && master_now_empty) {
        ZLOG_DEBUG_S(DEB_APP, "Cancelling empty master bulk subscription.\n");
        rc = cancel_bulk_client(master, closure);
    }
    // Erased by tag at the end, so earlier steps still find the client in the table.
    client_subs.erase(clnt->tag);
    return rc;
}

// A call on anything but a local-only bulk master with a tag set is a no-op that returns
// RT_NO_ERROR. A repeated cancel of a master that emptied its set ends here.
rt_errno RT_ConsumerImpl::cancel_bulk_client(ClientSubPtr master, void** closure) {
    ScopedLock<Lock> mguard(*master);
    if (!(master->is_bulk && master->bulk_info.is_master && master->local_only) ||
        !master->bulk_info.tags) {
        ZLOG_DEBUG_S(DEB_APP,
                     "Invalid function call or subscription has already been cancelled.\n");
        return RT_NO_ERROR;
    }
    ZLOG_DEBUG_S(DEB_APP, "Cancelling master bulk subscription.\n");
    // Each list is cleaned in one pass by testing set membership, rather than once per member.
    const TagsType& members = *master->bulk_info.tags;
    const auto is_member = [&members](int t) { return members.count(t) != 0; };
    cb_tags.erase(std::remove_if(cb_tags.begin(), cb_tags.end(), is_member), cb_tags.end());
    std::vector<int>& cut = m_cut_fan_out.tags;
    cut.erase(std::remove_if(cut.begin(), cut.end(), is_member), cut.end());
    ZLOG_DEBUG_S(DEB_APP, "Cancelling all underlying tags.\n");
    // Same detach and last-client cancel as cancel_client. Only client_subs is erased inside the
    // loop, so the set being walked is not changed under it.
    for (int member_tag : members) {
        auto cit = client_subs.find(member_tag);
        if (cit == client_subs.end()) continue;
        ClientSubPtr member = cit->second;
        auto sit = server_subs.find(member->srv_tag);
        if (sit != server_subs.end()) {
            ServerSubPtr srv = sit->second;
            detach_client(*srv, *member);
            if (srv->clnt_tags.empty()) cancel_server(srv->tag);
        } else {
            log_missing_server(*member);
        }
        client_subs.erase(cit);
    }
    master->bulk_info.tags->clear();
    if (closure) *closure = master->closure;
    client_subs.erase(master->tag);
    return RT_NO_ERROR;
}

void RT_ConsumerImpl::show_filters_cancel(int srv_tag) {
    for (RT_FilterBase* f : m_filters)
        if (f->is_active()) f->on_cancel(srv_tag);
}

// Filters hear of the cancel before the tag is checked, so they are told even when the call fails.
rt_errno RT_ConsumerImpl::cancel_server(int srv_tag) {
    show_filters_cancel(srv_tag);

    auto it = server_subs.find(srv_tag);
    if (it == server_subs.end()) {
        // Both branches return RT_E_INVAL; only the logged text tells a closing tag from an
        // unknown one.
        if (m_closing.contains(srv_tag)) {
            ZLOG_S(VORN_LOG_ERROR,
                   "cancel_server on empty, or cancelled already tag:" << srv_tag << "\n");
            return RT_E_INVAL;
        }
        ZLOG_S(VORN_LOG_ERROR, "cancel_server on tag that does not exist:" << srv_tag << "\n");
        return RT_E_INVAL;
    }
    SrvSubscription& s = *it->second;
    switch (s.state) {
    // No request went out, so the subscription is only dropped.
    case SrvSubscription::STATE_PENDING_SERVICE_ATTACH:
        drop_server_sub(it);
        return RT_NO_ERROR;
    case SrvSubscription::STATE_STALE_DISCONNECTED:
        // A service's loss may leave its request's refusal still to come.
        m_settled.add(srv_tag, s.service, s.place);
        drop_server_sub(it);
        return RT_NO_ERROR;
    // Connected streams leave the (service, key) map, so a new subscription to that key is not
    // matched to a stream being cancelled. Then, like a pending connect, they send a cancel.
    case SrvSubscription::STATE_CONNECTED:
    case SrvSubscription::STATE_STALE_CONNECTED:
        srv_sub_map.erase(SrvKey(s.service, s.key));
        // fall through
    case SrvSubscription::STATE_PENDING_CONNECT:
        send_cancel(it);
        return RT_NO_ERROR;
    case SrvSubscription::STATE_DISCONNECTED:
        // A cancel during a running callback is only marked, and the subscription stays in
        // server_subs.
        if (s.in_cb == SrvSubscription::CB_RUNNING) {
            s.in_cb = SrvSubscription::CB_CANCEL_DEFERRED;
            return RT_NO_ERROR;
        }
        s.in_cb = SrvSubscription::CB_IDLE;
        drop_server_sub(it);
        return RT_NO_ERROR;
    case SrvSubscription::STATE_EMPTY:
    case SrvSubscription::STATE_PENDING_DISCONNECT:
        ZLOG_S(VORN_LOG_ERROR,
               "cancel_server on empty, or cancelled already tag:" << srv_tag << "\n");
        return RT_E_INVAL;
    }
    // A state outside the enum is logged and the subscription kept, yet the call reports
    // RT_NO_ERROR.
    ZLOG_S(VORN_LOG_ERROR,
           "Unknown tag state: " << static_cast<int>(s.state) << " tag:" << srv_tag << "\n");
    return RT_NO_ERROR;
}

// Returns the previous closure through old_closure, or null when the tag is invalid.
rt_errno RT_ConsumerImpl::update_cb(int clnt_tag, RT_Consumer::MesgCB cb, void* closure,
                                    void** old_closure) {
    auto it = client_subs.find(clnt_tag);
    if (it == client_subs.end() || it->second->empty()) {
        ZLOG_S(VORN_LOG_ERROR, "Invalid client tag: " << clnt_tag << "\n");
        if (old_closure) *old_closure = nullptr;
        return RT_E_INVAL;
    }
    if (old_closure) *old_closure = it->second->closure;
    it->second->cb = cb;
    it->second->closure = closure;
    return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::get_record(int clnt_tag, RT_Record** rec, void** closure) const {
    auto it = client_subs.find(clnt_tag);
    if (it == client_subs.end() || it->second->empty()) {
        ZLOG_S(VORN_LOG_ERROR, "Invalid client tag: " << clnt_tag << "\n");
        if (closure) *closure = nullptr;
        return RT_E_INVAL;
    }
    const ClntSubscription& c = *it->second;
    if (closure) *closure = c.closure;
    // The closure is filled before this test, so a local-only tag yields its closure with a null
    // record.
    if (c.local_only) {
        ZLOG_S(VORN_LOG_WARN,
               "Record for tag: "
                   << clnt_tag
                   << " does not exist as the clnt sub is local-only subscription, clnt sub: " << c
                   << "\n");
        *rec = nullptr;
        return RT_E_NOT_FOUND;
    }
    if (get_record(c.srv_tag, rec) == RT_NO_ERROR) return RT_NO_ERROR;
    auto sit = server_subs.find(c.srv_tag);
    std::ostringstream srv_text;
    if (sit != server_subs.end())
        srv_text << *sit->second;
    else
        srv_text << "<none>";
    ZLOG_S(VORN_LOG_WARN, "Record for tag: " << clnt_tag
                                             << " has not arrived, return NULL, clnt sub: " << c
                                             << ", svr sub: " << srv_text.str() << "\n");
    *rec = nullptr;
    return RT_E_NOT_FOUND;
}

// On RT_E_INVAL *rec is left as the caller set it. On RT_E_NOT_FOUND it becomes null.
rt_errno RT_ConsumerImpl::get_record(int clnt_tag, const RT_Record** rec, void** closure) const {
    RT_Record* r = nullptr;
    const rt_errno rc = get_record(clnt_tag, &r, closure);
    if (rc != RT_E_INVAL) *rec = r;
    return rc;
}

// The pointer is into the server subscription's own record, not a copy. It is returned only while
// caching is on and the record holds a record or a message; otherwise the result is null with
// RT_E_INVAL.
rt_errno RT_ConsumerImpl::get_record(int srv_tag, RT_Record** rec) const {
    if (caching_enabled.load(std::memory_order_relaxed)) {
        auto it = server_subs.find(srv_tag);
        if (it != server_subs.end() && it->second->rec &&
            (it->second->rec->holds_record() || it->second->rec->holds_message())) {
            *rec = it->second->rec.get();
            return RT_NO_ERROR;
        }
    }
    *rec = nullptr;
    return RT_E_INVAL;
}

unsigned RT_ConsumerImpl::num_tags(unsigned* num_srv) const {
    // Streams waiting for the server's close count as server tags as well.
    if (num_srv) *num_srv = static_cast<unsigned>(server_subs.size() + m_closing.size());
    return static_cast<unsigned>(client_subs.size());
}

// Walks client tags ascending. For example, with tags 1, 2 and local-only 3, get_next_tag(1) gives
// 2, and get_next_tag(2) gives 0 as at the table's end.
int RT_ConsumerImpl::get_next_tag(int tag_after, unsigned* srv_tag) const {
    auto it = client_subs.upper_bound(tag_after);
    if (it == client_subs.end()) return 0;
    const ClntSubscription& c = *it->second;
    // A master ends the walk, as the end of the table does.
    if (c.empty() || c.local_only) return 0;
    if (srv_tag) *srv_tag = static_cast<unsigned>(c.srv_tag);
    return c.tag;
}

// Every live or closing tag is reported once per filter, in ascending order and to all filters,
// not only active ones. Callbacks in flight are marked torn down. Settled tags are cleared without
// any report.
void RT_ConsumerImpl::clear_server_subs() {
    std::vector<int> tags = m_closing.tags();
    for (auto& entry : server_subs) {
        tags.push_back(entry.first);
        if (entry.second->in_cb != SrvSubscription::CB_IDLE)
            entry.second->in_cb = SrvSubscription::CB_TORN_DOWN;
    }
    std::sort(tags.begin(), tags.end());
    for (int tag : tags)
        for (RT_FilterBase* f : m_filters) f->on_cancel(tag);
    server_subs.clear();
    m_streams_by_service.clear();
    m_closing.clear();
    m_settled.clear();
    srv_sub_map.clear();
}

// Only the client table is cleared; server subscriptions and their client lists are left as they
// are.
void RT_ConsumerImpl::clear_clnt_subs() {
    client_subs.clear();
}

} // namespace ZBV
