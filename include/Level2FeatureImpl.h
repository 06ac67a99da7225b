#pragma once
// The order-book feature's implementation: makes one Level2Filter per consumer
// and switches it on and off. Applications enable Level2Feature and need
// neither this header nor the internal feature interface (private/RT_Filter.h)
// it implements.
#include <typeinfo>

#include "vorn/export.h"
#include "vorn/private/RT_Filter.h"

namespace zbv {
namespace lunor {

class VORN_EXPORT Level2FeatureImpl : public ZBV::RT_FeatureImpl {
public:
    ZBV::filter_ptr_type create_filter(ZBV::RT_ConsumerImpl& consumer) override;
    const std::type_info& feature_type() const override;
    bool enable(ZBV::RT_ConsumerImpl& consumer) override;
    bool disable(ZBV::RT_ConsumerImpl& consumer) override;
    bool is_active(const ZBV::RT_ConsumerImpl& consumer) const override;
};

} // namespace lunor
} // namespace zbv
