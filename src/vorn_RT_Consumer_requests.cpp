// The request path: an application's request becomes client and server
// subscriptions and server requests. The bulk form cuts a key list into
// extended requests of at most MAX_SYMBOL_SIZE_PER_REQ key bytes.
//
// Application thread, consumer lock held throughout; queueing takes the
// request queue's lock after it.
#include <memory>
#include <string>
#include <vector>

#include "vorn/Logger.h"
#include "vorn/private/RT_ConsumerImpl.h"
#include "vorn/private/RT_RequestRep.h"

namespace ZBV {

namespace {

// A limit on chunk_len, which counts one extra byte per symbol for its separator. Symbols of 9999
// bytes go one per chunk: 9999 + 1 = 10000, then 10000 + 9999 > 10000 flushes. A lone 10000-byte
// symbol still fits, since 0 + 10000 is not above the limit.
const size_t MAX_SYMBOL_SIZE_PER_REQ = 10000;

// Option symbols and Level II symbols are not served by bulk requests.
bool unsupported_in_bulk(const std::string& symbol) {
    // These are plain substring tests: a '#' or ":l2" or ":L2" anywhere in the symbol counts.
    return symbol.find('#') != std::string::npos || symbol.find(":l2") != std::string::npos ||
           symbol.find(":L2") != std::string::npos;
}

// A request the wire cannot carry would be sent, and refused, again on every
// session: it is refused before it becomes a subscription. Its texts can be
// long, so only their sizes are shown.
bool refuse_unsendable(const RT_RequestRep& req) {
    // A request that fits returns false without logging anything.
    if (req.fits_frame()) return false;
    ZLOG_S(VORN_LOG_ERROR, "RT: Request refused, too long to send: service "
                               << req.service.size() << " bytes, key " << req.key.size()
                               << " bytes, options " << req.options.size() << " bytes, token "
                               << req.auth_token.size() << " bytes\n");
    return true;
}

} // namespace

const std::string& RT_ConsumerImpl::resolve_service(const RT_Request& req) const {
    // An empty service falls back to default_service. The reference points either into the request
    // or at the member, which insert_services rewrites when a message names DEFAULT_SERVICE.
    const std::string& named = req.get_rep()->service;
    return named.empty() ? default_service : named;
}

SrvSubscription::State RT_ConsumerImpl::state_for_service(const std::string& service) const {
    // A known service lets the request go out at once; an unknown one holds it until the service
    // is announced.
    return available_services.count(service) ? SrvSubscription::STATE_PENDING_CONNECT
                                             : SrvSubscription::STATE_PENDING_SERVICE_ATTACH;
}

bool RT_ConsumerImpl::any_active_filter() const {
    // Stops at the first active filter found.
    for (const RT_FilterBase* f : m_filters)
        if (f->is_active()) return true;
    return false;
}

void RT_ConsumerImpl::show_filters_request(int srv_tag, const RT_RequestRep& req) {
    for (RT_FilterBase* f : m_filters)
        if (f->is_active()) f->on_request(srv_tag, req);
}

rt_errno RT_ConsumerImpl::request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure,
                                  int* tag) {
    // The lock covers the whole call, including subscription creation and queueing on the
    // connection.
    ScopedLock<Lock> guard(*this);
    RT_Request single(req);
    const std::string& key = req.get_rep()->key;
    // Only the text before the first comma is kept: "AAPL,MSFT" becomes "AAPL", with a warning.
    const size_t comma = key.find(',');
    if (comma != std::string::npos) {
        const std::string first = key.substr(0, comma);
        ZLOG_S(VORN_LOG_WARN, "Only the part before first ',' of the key field: "
                                  << first
                                  << " will be processed. If this is a bulk request, please use "
                                     "the other bulk request interface.\n");
        single.get_rep()->key = first;
    }
    // Resolved after the key is cut, and copied into a local string, so later changes to
    // default_service do not alter it.
    const std::string service = resolve_service(single);
    // The stored request names the service it went to, as a bulk chunk does:
    // what is sent (now, when held, or on recovery) never depends on what
    // the server takes an empty service for.
    single.get_rep()->service = service;
    // A refused request returns before any subscription exists, so *tag is left untouched.
    if (refuse_unsendable(*single.get_rep())) return RT_E_LIMIT;
    const SrvSubscription::State state = state_for_service(service);
    ClientSubPtr clnt = new_clnt_subscription(single, service, state, cb, closure, false);
    // The tag is written even when the request is only held below, because the subscription exists
    // either way.
    if (tag) *tag = clnt->tag;

    // A held request stays registered. RT_E_NO_SERV or RT_E_NO_CONN tells the caller that nothing
    // went out yet.
    if (state == SrvSubscription::STATE_PENDING_SERVICE_ATTACH) {
        const bool connected = is_connected.load(std::memory_order_acquire);
        if (connected) ZLOG_S(VORN_LOG_WARN, "RT: No service, queuing req:" << clnt->req << "\n");
        return connected ? RT_E_NO_SERV : RT_E_NO_CONN;
    }
    // The Place returned by the connection is kept on the server subscription. Disconnect handling
    // compares it with event positions.
    const Place place = connection.add_request(clnt->req.get_rep(), service);
    // If no server subscription has this tag, the place is simply not recorded.
    auto sit = server_subs.find(clnt->srv_tag);
    if (sit != server_subs.end()) sit->second->place = place;
    if (!clnt->req.get_rep()->bypass_filters())
        show_filters_request(clnt->srv_tag, *clnt->req.get_rep());
    return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::request(const RT_Request& req, RT_Consumer::MesgCB cb, void* closure,
                                  std::vector<int>& tags) {
    ScopedLock<Lock> guard(*this);
    std::vector<std::string> symbols;
    // An undecodable key or one with no symbols fails before any state changes.
    if (req.decode_key(symbols) != 0 || symbols.empty()) {
        ZLOG_S(VORN_LOG_ERROR, "Failed to decode the requested key.\n");
        return RT_E_PROTOCOL;
    }
    // Filtering applies only to two or more symbols, so a lone option or Level II symbol still
    // gets through.
    if (symbols.size() >= 2) {
        std::vector<std::string> kept;
        kept.reserve(symbols.size());
        for (std::string& s : symbols)
            if (!unsupported_in_bulk(s)) kept.push_back(std::move(s));
        if (kept.empty()) {
            ZLOG_S(VORN_LOG_ERROR,
                   "All requested symbols are option symbols or Level II (total view) symbols. "
                   "These symbols are currently not supported in bulk subscription request.\n");
            return RT_E_INVAL;
        }
        if (kept.size() != symbols.size())
            ZLOG_S(VORN_LOG_WARN,
                   "Option symbols or Level II (total view) symbols are found and removed from the "
                   "request. Option symbols and Level II (total view) symbols are currently not "
                   "supported in bulk subscription request.\n");
        symbols.swap(kept);
    }

    const std::string service = resolve_service(req);
    const SrvSubscription::State state = state_for_service(service);
    // Cleared only after the early failures, so those leave the caller's vector as it was.
    tags.clear();

    const RT_RequestRep& in = *req.get_rep();
    // Each chunk carries these texts beside its bounded key list.
    RT_RequestRep probe;
    probe.service = service;
    probe.options = in.options;
    probe.auth_token = in.auth_token;
    if (refuse_unsendable(probe)) return RT_E_LIMIT;
    // The master carries no key. Its subscription uses the resolved service, and its tag is always
    // tags[0].
    RT_Request master_req(in.type, in.service.c_str(), "", in.options.c_str(),
                          in.auth_token.c_str());
    ClientSubPtr master = new_clnt_subscription(master_req, service, state, cb, closure, true);
    master->is_bulk = true;
    master->bulk_info = BulkSubInfo(true);
    tags.push_back(master->tag);

    // Collects each queued chunk request so the filters can be shown them once every chunk exists.
    std::vector<std::shared_ptr<RT_RequestRep>> chunk_reqs;
    std::vector<std::string> chunk;
    size_t chunk_len = 0;
    for (const std::string& symbol : symbols) {
        // The chunk is flushed before a symbol that would overflow it. An oversized symbol always
        // triggers this too, so the chunk before it goes out early.
        if (chunk_len + symbol.size() > MAX_SYMBOL_SIZE_PER_REQ) {
            const rt_errno rc =
                flush_bulk_chunk(req, service, state, cb, closure, master, chunk, tags, chunk_reqs);
            // A failing flush returns at once; chunks already flushed keep their subscriptions and
            // queued requests.
            if (rc != RT_NO_ERROR) return rc;
            // flush_bulk_chunk has already emptied chunk.
            chunk_len = 0;
        }
        if (symbol.size() > MAX_SYMBOL_SIZE_PER_REQ) {
            ZLOG_S(VORN_LOG_WARN, "The size of the symbol '"
                                      << symbol << "' exceeds the limit. The limit is"
                                      << MAX_SYMBOL_SIZE_PER_REQ
                                      << " bytes. The symbol will be ignored.\n");
            continue;
        }
        chunk.push_back(symbol);
        // The +1 counts the separator between encoded symbols.
        chunk_len += symbol.size() + 1;
    }
    // Flushes the remainder. An empty chunk, left when every symbol was skipped, returns
    // RT_NO_ERROR with only the master tag in tags.
    const rt_errno rc =
        flush_bulk_chunk(req, service, state, cb, closure, master, chunk, tags, chunk_reqs);
    if (rc != RT_NO_ERROR) return rc;

    // When the service is unknown, every member has been created but none was queued, since
    // flush_bulk_chunk queues only in STATE_PENDING_CONNECT.
    if (state == SrvSubscription::STATE_PENDING_SERVICE_ATTACH) {
        const bool connected = is_connected.load(std::memory_order_acquire);
        if (connected) ZLOG_S(VORN_LOG_WARN, "RT: No service, queuing req:" << req << "\n");
        return connected ? RT_E_NO_SERV : RT_E_NO_CONN;
    }
    // Every member reaches the active filters once per chunk request: with
    // no active filter there is nothing to walk.
    if (!in.bypass_filters() && any_active_filter()) {
        std::vector<int> member_srv_tags;
        member_srv_tags.reserve(tags.size());
        // Starting at 1 skips the master. Two chunks of three members give six server tags and
        // twelve on_request calls.
        for (size_t i = 1; i < tags.size(); ++i) {
            auto it = client_subs.find(tags[i]);
            if (it != client_subs.end()) member_srv_tags.push_back(it->second->srv_tag);
        }
        for (const std::shared_ptr<RT_RequestRep>& chunk_req : chunk_reqs)
            for (int srv_tag : member_srv_tags) show_filters_request(srv_tag, *chunk_req);
    }
    return RT_NO_ERROR;
}

rt_errno RT_ConsumerImpl::flush_bulk_chunk(
    const RT_Request& req, const std::string& service, SrvSubscription::State state,
    RT_Consumer::MesgCB cb, void* closure, ClientSubPtr& master, std::vector<std::string>& chunk,
    std::vector<int>& tags, std::vector<std::shared_ptr<RT_RequestRep>>& chunk_reqs) {
    // Nothing to flush is not an error.
    if (chunk.empty()) return RT_NO_ERROR;
    const RT_RequestRep& in = *req.get_rep();
    RT_Request chunk_req(in.type, service.c_str(), "", in.options.c_str(), in.auth_token.c_str());
    chunk_req.encode_key(chunk);
    std::vector<RT_Request> per_symbol;
    // The split must give exactly one request per symbol; otherwise no member subscription is made
    // for this chunk.
    if (chunk_req.split(chunk, per_symbol) != 0 || per_symbol.size() != chunk.size()) {
        ZLOG_S(VORN_LOG_ERROR, "Failed to split the request.\n");
        chunk.clear();
        return RT_E_PROTOCOL;
    }
    // The queued request is a fresh copy whose tag list is rebuilt from the members.
    std::shared_ptr<RT_RequestRep> queued = std::make_shared<RT_RequestRep>(*chunk_req.get_rep());
    queued->tags.clear();
    for (const RT_Request& one : per_symbol) {
        ClientSubPtr member = new_clnt_subscription(one, service, state, cb, closure, false);
        member->is_bulk = true;
        member->bulk_info.master_tag = master->tag;
        // The master records each member's tag and each member records the master's tag, linking
        // them both ways.
        master->bulk_info.tags->insert(member->tag);
        tags.push_back(member->tag);
        queued->tags.push_back(member->srv_tag);
        // After the loop, tag holds the last member's server tag.
        queued->tag = member->srv_tag;
    }
    chunk_reqs.push_back(queued);
    if (state == SrvSubscription::STATE_PENDING_CONNECT) {
        const Place place = connection.add_request(queued, service);
        // Every member of one chunk shares the same Place, since a single request carries them
        // all.
        for (int srv_tag : queued->tags) {
            auto sit = server_subs.find(srv_tag);
            if (sit != server_subs.end()) sit->second->place = place;
        }
    }
    // Emptied for reuse by the caller's loop.
    chunk.clear();
    return RT_NO_ERROR;
}

} // namespace ZBV
