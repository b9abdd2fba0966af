// The start-up sequence's one deadline: however many calls it makes, the window's thread
// waits for the vendor no longer than one call may take (connect plus read time-out).
#pragma once

#include "net/http_client.h"

#include <chrono>

namespace rotulana::service {

class TStartupBudget {
public:
    explicit TStartupBudget(const velmora::net::RequestOptions& options);

    // Runs call(options) with its whole exchange bounded by what is left and counts the
    // time it took. False, without calling, when nothing is left: the call counts as failed.
    // Only the calls count: a box waiting for the user does not freeze the window.
    template <class Call>
    bool Run(Call&& call)
    {
        velmora::net::RequestOptions options;
        if (!Next(options))
            return false;
        const auto start = Clock::now();
        const bool ok = call(static_cast<const velmora::net::RequestOptions&>(options));
        m_spent += Clock::now() - start;
        return ok;
    }

    // The whole sequence's bound, in milliseconds.
    long BoundMs() const { return m_boundMs; }

private:
    using Clock = std::chrono::steady_clock;
    bool Next(velmora::net::RequestOptions& options) const;

    velmora::net::RequestOptions m_options;
    long m_boundMs;
    Clock::duration m_spent{};
};

} // namespace rotulana::service
