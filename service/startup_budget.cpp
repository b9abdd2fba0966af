// TStartupBudget.
#include "service/startup_budget.h"

#include "service/api_post.h"

namespace rotulana::service {

TStartupBudget::TStartupBudget(const velmora::net::RequestOptions& options)
    : m_options(options), m_boundMs(BoundedOptions(options).totalTimeoutMs)
{
}

bool TStartupBudget::Next(velmora::net::RequestOptions& options) const
{
    const long left
        = m_boundMs - static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(m_spent).count());
    if (left <= 0)
        return false;
    options = m_options;
    options.totalTimeoutMs = left;
    return true;
}

} // namespace rotulana::service
