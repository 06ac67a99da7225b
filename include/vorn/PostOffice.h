#pragma once
// The post office: a message bus between the processes of one host.
//
// Every process binds one UDP socket to a shared port and joins a multicast
// group on the loopback interface with a time-to-live of 0, so a datagram
// sent to the group reaches every such process on the host and no other
// host. A reader thread (one per process, started by the first subscribe or
// post) takes the datagrams addressed to this process and hands them to the
// subscriptions whose pattern matches the subject: a subscription marked
// multi-thread-safe gets each message on a thread of its own, the others
// wait in a queue that the application empties with dispatch.
//
//   unsigned int id;
//   PostOffice::subscribe("APP.*", "APP.* what it does", on_app, closure, &id,
//                         /*sends_reply=*/true, /*mtsafe=*/false);
//   sys_socket_t ns;
//   PostOffice::get_notify_socket(&ns);   // readable when deliveries wait
//   ... poll ns ...
//   PostOffice::dispatch(0);              // runs them on this thread
//   PostOffice::post("1234:otherapp", "APP.HELLO", "text");
//
// Only datagrams from loopback addresses are taken. Every operation holds
// vorn_global_lock_r, which is always taken before the logger's lock.
#include <string>

#include "vorn/export.h"
#include "vorn/sys/networking.h"

namespace ZBV {

class VORN_EXPORT PostOffice {
public:
    PostOffice() = delete;

    // sid, from ("pid:app", ready for post or reply), subject, body, closure.
    typedef void (*MessageCB)(unsigned int sid, const std::string& from, const std::string& subj,
                              const std::string& body, void* closure);

    class MessageVirtualCB {
    public:
        virtual void onMessage(const std::string& from, const std::string& subj,
                               const std::string& body) = 0;
        virtual ~MessageVirtualCB() {}
    };

    // A subscription delivered to an object: subscribe with on_message as the
    // callback and the mailbox as the closure.
    class MailBox {
    public:
        explicit MailBox(MessageVirtualCB* target = nullptr)
            : sub_id(INVALID_SUBSCRIPTION_ID), cb(target) {}
        // Unsubscribes when still subscribed.
        ~MailBox() { clear(); }
        void clear();
        static void on_message(unsigned int sid, const std::string& from, const std::string& subj,
                               const std::string& body, void* closure);

        unsigned int sub_id;
        MessageVirtualCB* cb;

    private:
        MailBox(const MailBox&) = delete;
        MailBox& operator=(const MailBox&) = delete;
    };

    // UDP port and multicast group (host byte order; 0: plain UDP on the port)
    // used by the next socket open. Set them through set_listen_address.
    static int listen_port;
    static int listen_mcast_ip;
    static const unsigned int INVALID_SUBSCRIPTION_ID = 0xFFFFFFFFu;

    // Results: 0, an error number, or -1 once the post office is shut down and
    // its state is gone.
    static int subscribe(const std::string& subj, const std::string& help_string, MessageCB cb,
                         void* closure, unsigned int* subscription_id, bool sends_reply,
                         bool mtsafe);
    // 22 for an id that is not subscribed.
    static int unsubscribe(unsigned int subscription_id);
    // to: "pid:app", or "" for this process. 22 without ":", -1 when too large.
    static int post(const std::string& to, const std::string& subject, const std::string& body);
    // post of "%REPLY.ACK." + org_subj to the requester.
    static int reply(const std::string& to, const std::string& org_subj, const std::string& body);
    // Runs the queued deliveries on this thread, then empties the notify
    // socket. Never waits; the argument is not used.
    static int dispatch(int max_wait_time_in_ms);
    static int get_notify_socket(sys_socket_t* sock);
    static int set_application_name(const std::string& app_name);
    // Moves an open socket to the new address at once. The old socket is
    // closed first: when the new one cannot be opened, the error is returned
    // and there is no socket until the next subscribe or post opens one on
    // the new address.
    static int set_listen_address(unsigned int mcast_ip, unsigned short port);
    // Group and port of the last successful socket open (0 and 0 before any).
    static int get_listen_address(unsigned int* ip, unsigned short* port);
    // Stops the reader, closes the sockets; for the rest of the process.
    static int shutdown();
    static void lock();
    static void unlock();
};

} // namespace ZBV
