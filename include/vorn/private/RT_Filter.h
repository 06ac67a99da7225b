#pragma once
// The feature implementation and the filter it makes for one consumer.
//
// The consumer shows each active filter the requests it queues for new
// subscriptions, every data message before the callbacks (filter_off first,
// on_message only when that says false) and the end of every server
// subscription. Tags are server tags. Everything runs on the thread that
// holds the consumer lock.
#include <memory>
#include <typeinfo>

namespace ZBV {

class RT_Consumer;
class RT_ConsumerImpl;
class RT_FilterBase;
class RT_Message;
class RT_Record;
struct RT_RequestRep;

typedef std::unique_ptr<RT_FilterBase> filter_ptr_type;

class RT_FeatureImpl {
public:
    virtual ~RT_FeatureImpl() {}
    // Never returns an empty pointer.
    virtual filter_ptr_type create_filter(RT_ConsumerImpl& consumer) = 0;
    virtual const std::type_info& feature_type() const = 0;
    virtual bool enable(RT_ConsumerImpl& consumer) = 0;
    virtual bool disable(RT_ConsumerImpl& consumer) = 0;
    virtual bool is_active(const RT_ConsumerImpl& consumer) const = 0;

    // Through the handle: false without an implementation.
    bool enable(RT_Consumer& consumer);
    bool disable(RT_Consumer& consumer);
    bool is_active(const RT_Consumer& consumer) const;
};

class RT_FilterBase {
public:
    explicit RT_FilterBase(RT_ConsumerImpl& consumer) : m_consumer(&consumer), m_on_off(true) {}
    virtual ~RT_FilterBase() {}

    // The result is not used by the consumer.
    virtual bool on_request(int tag, const RT_RequestRep& req);
    // True: the filter takes no part in this message.
    virtual bool filter_off(int tag, const RT_Message& msg);
    // Never called by the consumer.
    virtual void on_control(bool connected, RT_Message& msg);
    // True asks the consumer to apply the (changed) message to the record.
    virtual bool on_message(int tag, RT_Message& msg, RT_Record& rec) = 0;
    // The server subscription has ended or is being ended.
    virtual void on_cancel(int tag) = 0;
    virtual bool start();
    virtual bool stop();
    // Must equal feature_type() of the implementation that makes this filter.
    virtual const std::type_info& feature_type() const = 0;
    // Queues a copy of msg on the consumer, handled by dispatch ahead of the
    // next received message; the caller keeps msg.
    virtual void produce_msg(RT_Message& msg);

    bool is_active() const { return m_on_off; }
    const RT_ConsumerImpl* Consumer() const { return m_consumer; }
    RT_ConsumerImpl* Consumer() { return m_consumer; }
    void Consumer(RT_ConsumerImpl* c) { m_consumer = c; }

private:
    RT_ConsumerImpl* m_consumer; // not owned
    bool m_on_off;
};

} // namespace ZBV
