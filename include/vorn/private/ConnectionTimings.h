#pragma once
// The connection's protocol timings. Applications always get the defaults;
// tests shorten them process-wide, before they build a connection (or the
// consumer that owns one), so that retry, keep-alive, idle and budget cases
// run in milliseconds. Every ConsumerConnection reads them once, at
// construction.

namespace ZBV {

struct ConnectionTimings {
    int connect_retry_ms = 15000; // wait between passes over the targets
    int max_idle_ms = 15000;      // silence before keep-alives; four times it ends the session
    int connect_wait_ms = 60000;  // budget of one connect attempt
    int server_second_ms = 1000;  // one second of a delay the server names (RECONNECT)
};

// Test seam: replaces the timings for connections built from now on.
void set_test_connection_timings(const ConnectionTimings& timings);
// Back to the defaults.
void reset_test_connection_timings();
ConnectionTimings connection_timings();

} // namespace ZBV
