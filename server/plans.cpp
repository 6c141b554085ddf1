/*
 * Holds the fixed table of plans and finds them by exact id; the table is static, so returned
 * pointers stay valid.
 */
#include "server/plans.h"

#include <array>

namespace norv::server {

namespace {
const std::array<Plan, 2>& plans() {
    static const std::array<Plan, 2> all{{
        {"hobby", "Hobby", 100, 30, 30, 90, 5, 20, 20, 50, 30},
        {"pro", "Pro", 2048, 365, 365, 365, 3, 100, std::nullopt, std::nullopt, 365},
    }};
    return all;
}
} // namespace

const Plan* findPlan(const std::string& id) {
    for (const Plan& plan : plans())
        if (plan.id == id) return &plan;
    return nullptr;
}

const Plan& defaultPlan() {
    // The default is whichever plan stands first.
    return plans()[0];
}

} // namespace norv::server
