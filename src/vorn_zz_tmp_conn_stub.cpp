// Stand-in for the connection's open and close until the communication
// thread lands; removed by the merge that brings it.
#include "vorn/private/ConsumerConnection.h"
namespace ZBV {
int ConsumerConnection::open(bool, RT_Message*) { return create_comm_pair(); }
int ConsumerConnection::close(bool wake) { ScopedLock<Lock> g(*this); clear_queue(); requests.clear(); if (wake) send_notify(thrd_comm_sock, 0); return 0; }
const char* ConsumerConnection::get_connected_host() { return nullptr; }
}
