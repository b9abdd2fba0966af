// What the metrics read from the store at scrape time: per update its counts and rollout,
// and the batch writer's queue.
#include "server/store.h"

#include "server/metrics.h"
#include "server/store_internal.h"

namespace velmora::server {
using namespace detail;

void Store::ReadUpdateFigures(std::vector<UpdateFigures>& out, int newest)
{
    auto c = Acquire();
    // The counts come from the dashboard's hourly summaries, which the database keeps
    // itself: a scrape costs a few rows per update, not a count over every report.
    Statement q = c->Prepare(
        "SELECT u.id, p.tipo, u.percent, u.state, "
        "CAST(COALESCE(SUM(h.offered), 0) AS BIGINT), CAST(COALESCE(SUM(h.applied), 0) AS BIGINT), "
        "CAST(COALESCE(SUM(h.failed), 0) AS BIGINT), CAST(COALESCE(SUM(h.failures), 0) AS BIGINT) "
        "FROM (SELECT id, product_id, percent, state FROM updates WHERE package <> '' ORDER BY id DESC LIMIT ?) u "
        "JOIN products p ON p.id = u.product_id LEFT JOIN painel_hours h ON h.update_id = u.id "
        "GROUP BY u.id, p.tipo, u.percent, u.state ORDER BY u.id");
    q.Bind(1, std::int64_t{newest});
    out.clear();
    while (q.Step())
        out.push_back({q.Int(0), q.Text(1), q.Text(3), q.Int(2), q.Int(4), q.Int(5), q.Int(6), q.Int(7)});
}

std::pair<std::size_t, std::size_t> Store::PendingBatch()
{
    std::lock_guard lock(m_seenMutex);
    return {m_seen.size(), m_offered.size()};
}

} // namespace velmora::server
