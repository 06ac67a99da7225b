#pragma once
// A feature: an add-on an application switches on per consumer (the order
// book is one). The consumer makes one filter per feature kind from the
// feature's implementation and keeps it for the rest of its life.
#include <typeinfo>

#include "vorn/export.h"

namespace ZBV {

class RT_Consumer;
class RT_FeatureImpl;

class VORN_EXPORT RT_Feature {
public:
    // Takes ownership of impl; a null impl throws std::runtime_error.
    explicit RT_Feature(RT_FeatureImpl* impl);
    virtual ~RT_Feature();

    // False when the consumer has no implementation.
    bool enable(RT_Consumer& consumer);
    bool disable(RT_Consumer& consumer);
    bool is_active(const RT_Consumer& consumer) const;

    // Two features are the same feature exactly when these compare equal.
    const std::type_info& feature_type() const;

    RT_FeatureImpl* get_impl() { return m_feature_impl; }

private:
    RT_Feature(const RT_Feature&);
    RT_Feature& operator=(const RT_Feature&);

    RT_FeatureImpl* m_feature_impl;
};

} // namespace ZBV
