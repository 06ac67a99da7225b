#pragma once
// Server targets: one ConnectionInfo per server, and the connection-string
// grammar that fills an ordered list of them.
//
//   targets   := entry ( "|" entry )*
//   entry     := [ user [ "-" serial ] [ ":" password ] "@" ] host [ ":" port ]
//              | "file:" source | "reg:" source
//
// Parts are percent-decoded ("+" stays a plus sign); the port defaults to
// 6681. A target without a user takes the first target's user and password.

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/sys/networking.h"

namespace ZBV {

const unsigned short RT_DEFAULT_CONSUMER_PORT = 6681;

// Special hosts.
extern const char* const ATTACH_SOCKET_HOST; // "&attach_socket&"
extern const char* const WORKSTATION_HOST;   // "&workstation&"

class ConnectionInfo {
public:
    std::string user; // for an attached socket: its descriptor in decimal
    std::string serial;
    std::string passwd;       // empty for one-time-password targets
    std::string host;         // "name[:port]", unchanged from the input
    std::string key;          // one-time-password key (hex); set only for such targets
    std::string file_name;    // base name of the counter file
    std::string counter;      // one-time-password counter, decimal
    std::string counter_file; // [dir "/"] base ".data"
    std::string session_file; // [dir "/"] base "-Session.data"
    bool machine_account = false;

    bool is_workstation_connection() const;
    bool is_otp_connection() const { return !key.empty(); }
    bool is_attach_socket() const;

    // The host's address and port (6681 when none is given); 0 or the
    // lookup's error.
    int resolve(unsigned int* ip, unsigned short* port) const;

    // For an "&attach_socket&" target: the descriptor named by the user, which
    // must be a whole decimal number naming an open stream socket. 0, or
    // RT_E_INVAL (and *sock = -1) for anything else.
    int attached_socket(sys_socket_t* sock) const;

    // The one-time-password counter file: the key, a line feed, the counter.
    // Written with mode 0600 through a temporary file and a rename.
    bool write_counter_file(const char* key, const char* counter) const;
    bool write_counter_file(const char* key, int64_t counter) const;
    // False unless both texts are non-empty.
    bool read_counter_file(std::string& key, std::string& counter) const;
    bool read_counter_file(std::string& key, int64_t& counter) const;

    // The one-time-password session file: token, line feed, session id, line
    // feed, expiry. Written like the counter file.
    bool write_session_file(const std::string& token, const std::string& session_id,
                            const std::string& expiry) const;
    // False unless all three lines are there and none is empty.
    bool read_session_file(std::string& token, std::string& session_id, std::string& expiry) const;

    // The one-time password for counter under this target's key; sets
    // next_counter to counter + 1. Empty (next_counter unchanged) when the
    // key is not hexadecimal.
    std::string generate_otp(int64_t counter, int64_t& next_counter) const;
};

typedef std::vector<ConnectionInfo> ConnectionInfoList;

// Prepares one entry for the URL splitter: "//" in front unless it begins
// with "/", every "+" as "%2B".
std::string make_url_from_connection(const std::string& entry);

// The entry with the password of its user part replaced by "****", cut
// where parsing cuts (the first "@" of the authority): for every log line
// that shows an entry.
std::string mask_connection_entry(const std::string& entry);

// The list-building operations behind ConsumerConnection::set_connection_info
// and get_connection_info. They take no lock; the caller serialises.

// Appends the targets of a connection string; 0, RT_E_INVAL, or the error of
// a configuration source that cannot be read. Targets before a failing entry
// stay appended.
int parse_connection_targets(const char* uri, ConnectionInfoList& list);

// One target from a host, a user and a password; null arguments are taken
// from the properties RT_CONNECTION, RT_HOST, RT_USER and RT_PASSWD. On
// success the list holds exactly that target; on failure it is unchanged.
int set_host_user_target(const char* host, const char* user, const char* passwd,
                         ConnectionInfoList& list);

// One-time-password targets, one per "|"-separated host.
int set_otp_targets(const char* host_port, const char* user, const char* file_name, const char* key,
                    const char* counter, const char* path, bool force_input, bool machine_account,
                    ConnectionInfoList& list);

// The list as text, "|" between targets; nothing is percent-encoded.
std::string connection_targets_text(const ConnectionInfoList& list);

} // namespace ZBV
