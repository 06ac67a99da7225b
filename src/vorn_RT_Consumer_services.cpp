// Services and recovery: the set of announced services, held requests sent
// when their service appears, stale marking when a service or the server is
// lost, and the re-requests (one stream per client) when it comes back.
//
// An event handles each service it names once, and looks only at the
// subscriptions of that service (m_streams_by_service): a server repeating a
// name, or naming many, costs in proportion to the subscriptions concerned.
// The set of services is bounded (MAX_SERVICES).
//
// Application thread, consumer lock held; the loss handling runs callbacks.
#include <set>
#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/detail/RT_Message.h"
#include "vorn/private/DeferredCancellation.h"
#include "vorn/private/LogSiteLimit.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/log_text.h"
#include "vorn/rt_fields.h"

namespace ZBV {

namespace {

// Stale reasons of cached records.
const char kReconnecting[] = "Reconnecting";
const char kServerClosed[] = "Server Closed Connection";

template <class Fn>
void for_each_service(const RT_Message* msg, Fn fn) {
    if (!msg) return;
    for (const RT_FidField& f : *msg)
        if (f.fid == FIDS::SERVICE_NAME) fn(f.data.to_string());
}

// The services a message names, each once, in the order of first naming.
std::vector<std::string> distinct_services(const RT_Message* msg) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for_each_service(msg, [&](const std::string& name) {
        if (seen.insert(name).second) names.push_back(name);
    });
    return names;
}

} // namespace

void RT_ConsumerImpl::insert_services(const RT_Message* msg) {
    if (!msg) return;
    for (const std::string& name : distinct_services(msg)) {
        if (available_services.size() >= MAX_SERVICES && !available_services.count(name)) {
            ZLOG_SITE_S(VORN_LOG_WARN, "Service: " << outside_text(name)
                                                   << " ignored: a consumer keeps at most "
                                                   << MAX_SERVICES << " services\n");
            continue;
        }
        ZLOG_SITE_INFO_S("Service: " << outside_text(name) << " connected and ready\n");
        available_services.insert(name);
    }
    const RT_Field def = msg->get(FIDS::DEFAULT_SERVICE);
    if (!def.empty()) default_service = def.to_string();
}

void RT_ConsumerImpl::remove_services(const RT_Message* msg) {
    for_each_service(msg, [this](const std::string& name) { available_services.erase(name); });
}

void RT_ConsumerImpl::reconnect_services(const RT_Message* msg, EventPos position) {
    // A name past the bound was not taken: its requests stay held.
    for (const std::string& name : distinct_services(msg))
        if (available_services.count(name)) handle_server_reconnect(name, position);
}

void RT_ConsumerImpl::recover_on_live_session() {
    // Only a synchronous connect makes a session live without a "CONNECTED"
    // to come; an asynchronous one recovers when that event is dispatched.
    if (!is_opened || !is_connected.load(std::memory_order_acquire)) return;
    const std::vector<std::string> names(available_services.begin(), available_services.end());
    for (const std::string& name : names) handle_server_reconnect(name);
}

rt_errno RT_ConsumerImpl::disconnect_services(const RT_Message* msg, EventPos position) {
    for (const std::string& name : distinct_services(msg)) {
        const rt_errno rc = handle_server_disconnect(name, position);
        if (rc != RT_NO_ERROR) return rc;
    }
    return RT_NO_ERROR;
}

size_t RT_ConsumerImpl::get_services(RT_Message* msg) const {
    msg->clear();
    for (const std::string& name : available_services)
        if (msg->append(FIDS::SERVICE_NAME, name.data(), static_cast<int>(name.size())) !=
            RT_NO_ERROR)
            break;
    return static_cast<size_t>(msg->count());
}

void RT_ConsumerImpl::handle_server_reconnect(const std::string& service, EventPos position) {
    // Lost again since, in events still queued: what went out now would meet
    // that loss. The streams stay stale, the held requests held, until the
    // return that follows it.
    if (position != kAfterEveryEvent && connection.lost_since(service, position)) {
        ZLOG_SITE_INFO_S("DEBUG: server reconnect: " << outside_text(service)
                                                     << ", lost again: recovered at its return\n");
        return;
    }
    unsigned recovered = 0;
    // Splitting adds server subscriptions, never client ones: walk a copy of
    // the client tags so cancels from filters cannot upset the walk.
    for (int clnt_tag : client_tags_of(service)) {
        auto cit = client_subs.find(clnt_tag);
        if (cit == client_subs.end()) continue; // cancelled by a filter meanwhile
        ClientSubPtr clnt = cit->second;
        ++m_service_event_work;
        if (clnt->empty() || clnt->local_only) continue;
        auto sit = server_subs.find(clnt->srv_tag);
        if (sit == server_subs.end()) {
            ZLOG_S(VORN_LOG_ERROR, "Subscription with tag "
                                       << clnt->tag << " has a server tag of " << clnt->srv_tag
                                       << ", but no server subscription with this tag exists\n");
            continue;
        }
        ServerSubPtr srv = sit->second;
        if (srv->service != service) continue;

        if (srv->state == SrvSubscription::STATE_PENDING_SERVICE_ATTACH) {
            srv->state = SrvSubscription::STATE_PENDING_CONNECT;
            // An INFO line that starts "DEBUG:": the text is fixed, operators search for it.
            ZLOG_INFO_S("DEBUG: send held request S:" << outside_text(service)
                                                      << " K:" << outside_text(srv->key)
                                                      << " Req:" << clnt->req << "\n");
            srv->place = connection.add_request(clnt->req.get_rep(), service);
            if (!clnt->req.get_rep()->bypass_filters())
                show_filters_request(srv->tag, *clnt->req.get_rep());
        } else if (srv->state == SrvSubscription::STATE_STALE_DISCONNECTED) {
            if (srv->answer_due) srv = leave_unanswered_tag(sit);
            if (srv->clnt_tags.size() > 1) {
                // One stream per client: the newest client keeps the old tag.
                if (clnt->has_tag_pointer)
                    srv->clnt_tags.erase(clnt->tag_pointer);
                else
                    srv->clnt_tags.remove(clnt->tag);
                ServerSubPtr split = new_server_subscription(srv->service);
                split->key = srv->key;
                if (caching_enabled.load(std::memory_order_relaxed)) *split->rec = *srv->rec;
                clnt->tag_pointer = split->clnt_tags.insert(split->clnt_tags.end(), clnt->tag);
                clnt->has_tag_pointer = true;
                clnt->srv_tag = split->tag;
                clnt->req.get_rep()->tag = split->tag;
                srv = split;
            }
            srv->state = SrvSubscription::STATE_PENDING_CONNECT;
            // The text is fixed: operators search for it.
            ZLOG_DEBUG_S(DEB_APP, "DEBUG: recover S:" << outside_text(service)
                                                      << " K:" << outside_text(srv->key)
                                                      << " Req:" << clnt->req << "\n");
            ++recovered;
            if (caching_enabled.load(std::memory_order_relaxed) && srv->rec->holds_record())
                srv->rec->set_stale(true, kReconnecting, sizeof kReconnecting - 1);
            srv->place = connection.add_request(clnt->req.get_rep(), service);
        }
    }
    // An INFO line that starts "DEBUG:": the text is fixed, operators search for it.
    ZLOG_SITE_INFO_S("DEBUG: server reconnect: " << outside_text(service)
                                                 << ", recovered: " << recovered << "\n");
}

rt_errno RT_ConsumerImpl::handle_server_disconnect(const std::string& service, EventPos position) {
    // What a throw left undelivered comes before the stale notices.
    const rt_errno cut_rc = resume_cut_fan_out();
    if (cut_rc != RT_NO_ERROR) return cut_rc;
    const bool all = service.empty();
    if (all) srv_sub_map.clear();
    ZLOG_SITE_S(VORN_LOG_ERROR, "Service: " << outside_text(all ? std::string("ALL") : service)
                                            << " is disconnected\n");
    const bool caching = caching_enabled.load(std::memory_order_relaxed);

    std::vector<int> for_filters;
    const auto mark_lost = [&](SrvSubscription& s) {
        ++m_service_event_work;
        // Requested after the library had read the service's return that
        // followed this loss: the request cannot have met it.
        if (s.place.returned > position) return;
        switch (s.state) {
        case SrvSubscription::STATE_PENDING_CONNECT:
            cb_tags.insert(cb_tags.end(), s.clnt_tags.begin(), s.clnt_tags.end());
            s.state = SrvSubscription::STATE_STALE_DISCONNECTED;
            // A lost session answers nothing more; a server that dropped a
            // service may still refuse the request, or serve it once back,
            // and so may a later session that the request went out on.
            s.answer_due = !all || s.place.session > position;
            break;
        case SrvSubscription::STATE_CONNECTED:
        case SrvSubscription::STATE_STALE_CONNECTED:
            for_filters.push_back(s.tag);
            cb_tags.insert(cb_tags.end(), s.clnt_tags.begin(), s.clnt_tags.end());
            if (caching) s.rec->set_stale(true, kServerClosed, sizeof kServerClosed - 1);
            s.state = SrvSubscription::STATE_STALE_DISCONNECTED;
            if (!all && !s.key.empty()) srv_sub_map.erase(SrvKey(s.service, s.key));
            break;
        default:
            break;
        }
    };
    if (all) {
        for (auto& entry : server_subs) mark_lost(*entry.second);
    } else {
        auto svc = m_streams_by_service.find(service);
        if (svc != m_streams_by_service.end()) {
            for (int tag : svc->second) {
                auto it = server_subs.find(tag);
                if (it != server_subs.end()) mark_lost(*it->second);
            }
        }
    }
    settle_closing_streams(service, position);

    RT_Message stale;
    stale.set_stale(true, all ? "Server Closed Connection" : "Service Closed Connection");

    try {
        for (int tag : for_filters) {
            stale.set_tag(tag);
            auto it = server_subs.find(tag);
            if (it == server_subs.end()) {
                ZLOG_S(VORN_LOG_ERROR, "No server subscription with tag " << tag << " exists\n");
                continue;
            }
            ServerSubPtr keep = it->second;
            process_filters(stale, *keep->rec);
        }
    } catch (...) {
        keep_cut_fan_out(stale, ServerSubPtr(), nullptr);
        throw;
    }
    return call_stale_clients(stale);
}

void RT_ConsumerImpl::settle_closing_streams(const std::string& service, EventPos position) {
    const bool all = service.empty();
    // A lost session answers nothing more, and a new one never knew its tags.
    if (all)
        for (int tag : m_settled.tags())
            if (m_settled.place(tag).session < position) m_settled.remove(tag);
    for (int tag : all ? m_closing.tags() : m_closing.of_service(service)) {
        const Place place = m_closing.place(tag);
        if (place.returned > position) continue; // cancelled after the return: it is answered
        const std::string of = m_closing.service(tag);
        m_closing.remove(tag);
        show_filters_cancel(tag);
        // The server that dropped the service may still answer the stream's
        // request or cancel, or may not; so may a later session it went out on.
        if (!all || place.session > position) m_settled.add(tag, of, place);
    }
}

rt_errno RT_ConsumerImpl::call_stale_clients(RT_Message& stale) {
    try {
        while (!cb_tags.empty()) {
            const int clnt_tag = cb_tags.back();
            cb_tags.pop_back();
            const rt_errno rc = tell_stale_client(stale, clnt_tag);
            if (rc != RT_NO_ERROR) return rc;
        }
    } catch (...) {
        // A cancellation cannot be kept for later (the consumer may be closed
        // by now): the clients not yet told hear of the loss during the
        // unwinding. Those an exception leaves wait for the next dispatch.
        if (caught_cancellation()) tell_stale_clients_while_unwinding(stale);
        keep_cut_fan_out(stale, ServerSubPtr(), nullptr);
        throw;
    }
    return RT_NO_ERROR;
}

void RT_ConsumerImpl::tell_stale_clients_while_unwinding(RT_Message& stale) {
    // The cancellation acted already: no callback can be cancelled again.
    while (!cb_tags.empty() && in_dispatch) {
        const int clnt_tag = cb_tags.back();
        cb_tags.pop_back();
        try {
            if (tell_stale_client(stale, clnt_tag) != RT_NO_ERROR) return;
        } catch (...) {
            // That client was called; the cancellation is what leaves.
        }
    }
}

rt_errno RT_ConsumerImpl::tell_stale_client(RT_Message& stale, int clnt_tag) {
    stale.set_tag(clnt_tag);
    auto cit = client_subs.find(clnt_tag);
    if (cit == client_subs.end()) {
        ZLOG_S(VORN_LOG_ERROR, "No subscription for tag " << clnt_tag << " exists\n");
        return RT_NO_ERROR;
    }
    ClientSubPtr clnt = cit->second;
    auto sit = server_subs.find(clnt->srv_tag);
    if (sit == server_subs.end()) {
        ZLOG_S(VORN_LOG_ERROR, "No server subscription for tag " << clnt->srv_tag << " exists\n");
        return RT_NO_ERROR;
    }
    ServerSubPtr srv = sit->second; // survives a cancel made by the callback
    RT_Record empty_rec;
    RT_Record* rec = srv->rec.get();
    if (caching_enabled.load(std::memory_order_relaxed) && !rec->holds_record() &&
        !rec->holds_message())
        rec = &empty_rec;
    const std::string& key = srv->key.empty() ? clnt->req.get_rep()->key : srv->key;
    stale.set_key(key.c_str(), static_cast<int>(key.size()));
    return invoke_cb(srv.get(), clnt->cb, clnt_tag, &stale, rec, clnt->closure);
}

} // namespace ZBV
