// libpq in non-blocking mode: every wait is a poll() bounded by the connection's time-out.
#include "server/db_postgres.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <vector>

namespace velmora::server {

using Clock = std::chrono::steady_clock;

class PostgresConnection::Stmt : public StatementImpl {
public:
    Stmt(PostgresConnection& c, std::string name, int params) : m_c(c), m_name(std::move(name)), m_values(params) {}
    ~Stmt() override { Reset(); }

    void BindInt(int i, std::int64_t v) override { At(i) = std::to_string(v); }
    void BindText(int i, const std::string& v) override { At(i) = v; }
    void BindNull(int i) override { At(i).reset(); }
    bool Step() override
    {
        if (!m_result) {
            std::vector<const char*> values;
            std::vector<int> lengths;
            for (const auto& v : m_values) {
                values.push_back(v ? v->c_str() : nullptr);
                lengths.push_back(v ? static_cast<int>(v->size()) : 0);
            }
            m_result = m_c.Call([&] {
                return PQsendQueryPrepared(m_c.m_conn, m_name.c_str(), static_cast<int>(values.size()), values.data(),
                                           lengths.data(), nullptr, 0);
            });
            m_row = -1;
        }
        return ++m_row < PQntuples(m_result);
    }
    std::int64_t Int(int col) const override { return std::strtoll(PQgetvalue(m_result, m_row, col), nullptr, 10); }
    bool IsNull(int col) const override { return PQgetisnull(m_result, m_row, col) != 0; }
    std::string Text(int col) const override
    {
        return std::string(PQgetvalue(m_result, m_row, col), static_cast<std::size_t>(PQgetlength(m_result, m_row, col)));
    }
    void Reset() override
    {
        PQclear(m_result);
        m_result = nullptr;
        for (auto& v : m_values)
            v.reset();
    }

private:
    std::optional<std::string>& At(int i)
    {
        if (i < 1 || i > static_cast<int>(m_values.size()))
            throw DbError("parâmetro fora da instrução: " + std::to_string(i));
        return m_values[static_cast<std::size_t>(i - 1)];
    }
    PostgresConnection& m_c;
    std::string m_name;
    std::vector<std::optional<std::string>> m_values;
    PGresult* m_result = nullptr;
    int m_row = -1;
};

namespace {

void Quiet(void*, const char*) {} // "relation already exists, skipping" and the like

int Hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string PercentDecoded(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
            out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Where the passwords of a URI are: [first, end) of each, as written.
std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(const std::string& uri)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (!IsPostgresUri(uri))
        return spans;
    const std::size_t scheme = uri.find("://") + 3;
    const std::size_t authorityEnd = std::min(uri.find_first_of("/?", scheme), uri.size());
    // The user part ends at the authority's last '@' (a password may hold an '@').
    const std::size_t at = uri.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::string::npos && at >= scheme) {
        const std::size_t colon = uri.find(':', scheme);
        if (colon != std::string::npos && colon < at)
            spans.emplace_back(colon + 1, at);
    }
    const std::size_t query = uri.find('?', scheme);
    for (std::size_t p = query; p != std::string::npos && p < uri.size();) {
        const std::size_t begin = p + 1, end = std::min(uri.find('&', begin), uri.size());
        const std::string pair = uri.substr(begin, end - begin);
        const std::size_t eq = pair.find('=');
        if (eq != std::string::npos && PercentDecoded(pair.substr(0, eq)) == "password")
            spans.emplace_back(begin + eq + 1, end);
        p = end < uri.size() ? end : std::string::npos;
    }
    return spans;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

std::string RedactedUri(const std::string& uri)
{
    std::string out = uri;
    auto spans = PasswordSpans(uri);
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) // from the end: the offsets stay right
        out.replace(it->first, it->second - it->first, "***");
    return out;
}

std::string RedactedText(const std::string& text, const std::string& uri)
{
    std::string out = text;
    ReplaceAll(out, uri, RedactedUri(uri));
    for (const auto& [first, end] : PasswordSpans(uri)) {
        const std::string written = uri.substr(first, end - first);
        ReplaceAll(out, written, "***");
        ReplaceAll(out, PercentDecoded(written), "***");
    }
    return out;
}

PostgresConnection::PostgresConnection(const std::string& uri, std::chrono::milliseconds timeout)
    : m_timeout(timeout), m_uri(uri)
{
    const char* keys[] = {"dbname", "client_encoding", "application_name", nullptr};
    const char* values[] = {uri.c_str(), "UTF8", "velmora-api", nullptr};
    m_conn = PQconnectStartParams(keys, values, 1);
    if (!m_conn)
        throw DbError("PostgreSQL: sem memória para a conexão", DbError::Kind::Unavailable);
    if (PQstatus(m_conn) == CONNECTION_BAD)
        Lost(PQerrorMessage(m_conn));
    const auto deadline = Clock::now() + m_timeout;
    for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
        if (state == PGRES_POLLING_OK)
            break;
        if (state == PGRES_POLLING_FAILED)
            Lost(PQerrorMessage(m_conn));
        Wait(state == PGRES_POLLING_WRITING, deadline);
        state = PQconnectPoll(m_conn);
    }
    PQsetNoticeProcessor(m_conn, Quiet, nullptr);
    if (PQsetnonblocking(m_conn, 1) != 0)
        Lost(PQerrorMessage(m_conn));
}

PostgresConnection::~PostgresConnection()
{
    m_cache.clear();
    if (m_conn)
        PQfinish(m_conn);
}

void PostgresConnection::Lost(const std::string& why)
{
    m_broken = true; // statements stay (one may be running): the pool drops the connection
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
    std::string text = RedactedText(why, m_uri);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    throw DbError("PostgreSQL indisponível: " + text, DbError::Kind::Unavailable);
}

void PostgresConnection::Wait(bool forWrite, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            Lost("sem resposta em " + std::to_string(m_timeout.count()) + " ms");
        pollfd p{PQsocket(m_conn), static_cast<short>(forWrite ? POLLOUT | POLLIN : POLLIN), 0};
        if (p.fd < 0)
            Lost(PQerrorMessage(m_conn));
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return;
        if (n < 0 && errno != EINTR)
            Lost("poll falhou");
    }
}

bool PostgresConnection::Usable()
{
    // A server that restarted closed this connection: what it said is read without waiting.
    if (m_broken || !m_conn || PQstatus(m_conn) != CONNECTION_OK)
        return false;
    if (!PQconsumeInput(m_conn) || PQstatus(m_conn) != CONNECTION_OK)
        return false;
    return PQtransactionStatus(m_conn) == PQTRANS_IDLE;
}

void PostgresConnection::ThrowFor(PGresult* result)
{
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string code = state ? state : "";
    std::string text = PQresultErrorMessage(result);
    PQclear(result);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    // Connection faults and a server shutting down: the database is away, not wrong.
    if (code.rfind("08", 0) == 0 || code == "57P01" || code == "57P02" || code == "57P03"
        || PQstatus(m_conn) != CONNECTION_OK)
        Lost(text);
    const bool busy = code == "40001" || code == "40P01" || code == "55P03";
    throw DbError(text, busy ? DbError::Kind::Busy : DbError::Kind::Other);
}

template <class Send>
PGresult* PostgresConnection::Call(Send&& send)
{
    if (m_broken || !m_conn)
        throw DbError("PostgreSQL indisponível: conexão perdida", DbError::Kind::Unavailable);
    if (!send())
        Lost(PQerrorMessage(m_conn));
    const auto deadline = Clock::now() + m_timeout;
    for (;;) {
        const int flushed = PQflush(m_conn);
        if (flushed == 0)
            break;
        if (flushed < 0)
            Lost(PQerrorMessage(m_conn));
        Wait(true, deadline);
        if (!PQconsumeInput(m_conn))
            Lost(PQerrorMessage(m_conn));
    }
    // Held so that a connection lost while later results are awaited frees the earlier ones.
    using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;
    Result last(nullptr, PQclear), failed(nullptr, PQclear);
    for (;;) {
        while (PQisBusy(m_conn)) {
            Wait(false, deadline);
            if (!PQconsumeInput(m_conn))
                Lost(PQerrorMessage(m_conn));
        }
        PGresult* r = PQgetResult(m_conn);
        if (!r)
            break;
        const auto status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY && !failed) {
            failed.reset(r);
            continue;
        }
        last.reset(r);
    }
    if (failed) {
        last.reset();
        ThrowFor(failed.release());
    }
    if (!last)
        Lost(PQerrorMessage(m_conn));
    return last.release();
}

std::string PostgresConnection::Placeholders(const std::string& sql, int& count)
{
    std::string out;
    count = 0;
    int next = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char ch = sql[i];
        if (ch == '\'')
            quoted = !quoted; // '' inside a literal toggles twice
        if (quoted || ch != '?') {
            out += ch;
            continue;
        }
        std::size_t end = i + 1;
        while (end < sql.size() && sql[end] >= '0' && sql[end] <= '9')
            ++end;
        const int n = end > i + 1 ? std::stoi(sql.substr(i + 1, end - i - 1)) : ++next;
        count = std::max(count, n);
        out += "$" + std::to_string(n);
        i = end - 1;
    }
    return out;
}

Statement PostgresConnection::Prepare(const std::string& sql)
{
    auto it = m_cache.find(sql);
    if (it == m_cache.end()) {
        int params = 0;
        const std::string text = Placeholders(sql, params);
        const std::string name = "v" + std::to_string(++m_nextName);
        PQclear(Call([&] { return PQsendPrepare(m_conn, name.c_str(), text.c_str(), 0, nullptr); }));
        it = m_cache.emplace(sql, std::make_unique<Stmt>(*this, name, params)).first;
    }
    return Statement(*it->second);
}

void PostgresConnection::Exec(const std::string& sql)
{
    PQclear(Call([&] { return PQsendQuery(m_conn, sql.c_str()); }));
}

} // namespace velmora::server
