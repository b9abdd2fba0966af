// The status report: counts per product, update and message; every row on request.
#include "server/store.h"

#include "server/log_text.h"
#include "server/store_internal.h"

#include <iomanip>
#include <sstream>

namespace velmora::server {
using namespace detail;

std::string Store::StatusReport(bool all)
{
    FlushSeen();
    auto c = Acquire();
    std::ostringstream out;
    // Every cell comes through Printable: codes, texts and errors may come from clients.
    // Times are kept in UTC seconds: a column named "..._em" or "..._vez" shows one in the
    // vendor's zone.
    auto isTime = [](const std::string& name) {
        auto endsWith = [&](const char* tail) {
            const std::size_t n = std::char_traits<char>::length(tail);
            return name.size() > n && name.compare(name.size() - n, n, tail) == 0;
        };
        return endsWith("_em") || endsWith("_vez");
    };
    auto table = [&](const char* title, const std::string& sql, const std::vector<std::pair<const char*, int>>& cols,
                     const std::vector<std::int64_t>& values = {}) {
        out << title << "\n";
        for (auto& [name, width] : cols)
            out << std::left << std::setw(width) << name << " ";
        out << "\n";
        Statement s = c->Prepare(sql);
        for (std::size_t i = 0; i < values.size(); ++i)
            s.Bind(static_cast<int>(i) + 1, values[i]);
        int rows = 0;
        while (s.Step()) {
            for (int i = 0; i < static_cast<int>(cols.size()); ++i)
                out << std::left << std::setw(cols[static_cast<std::size_t>(i)].second)
                    << (s.IsNull(i)                                          ? std::string("-")
                        : isTime(cols[static_cast<std::size_t>(i)].first) ? LocalTimeText(s.Int(i))
                                                                          : Printable(s.Text(i)))
                    << " ";
            out << "\n";
            ++rows;
        }
        if (!rows)
            out << "(nenhum)\n";
        out << "\n";
    };
    table("Produtos",
          "SELECT p.tipo, (SELECT COUNT(*) FROM app_keys k WHERE k.product_id = p.id AND k.revoked_at IS NULL), "
          "(SELECT COUNT(*) FROM app_keys k WHERE k.product_id = p.id AND k.revoked_at IS NOT NULL), "
          "p.created_at FROM products p ORDER BY p.tipo",
          {{"tipo", 20}, {"chaves", 7}, {"revogadas", 9}, {"criado_em", 19}});
    table("Chaves", "SELECT k.id, p.tipo, substr(k.key_hash, 1, 12), k.created_at, k.revoked_at FROM app_keys k "
                    "JOIN products p ON p.id = k.product_id ORDER BY p.tipo, k.id",
          {{"id", 5}, {"tipo", 20}, {"sha256", 12}, {"criada_em", 19}, {"revogada_em", 19}});
    // The installations are summed up: a product's key holders can make many.
    table("Instalações por produto",
          "SELECT p.tipo, COUNT(i.codigo), "
          "COALESCE(SUM(CASE WHEN i.last_seen >= ?1 THEN 1 ELSE 0 END), 0), "
          "COALESCE(SUM(CASE WHEN i.first_seen >= ?1 THEN 1 ELSE 0 END), 0), MAX(i.last_seen) "
          "FROM products p LEFT JOIN installations i ON i.product_id = p.id GROUP BY p.id, p.tipo ORDER BY p.tipo",
          {{"tipo", 20}, {"instalacoes", 11}, {"vistas_24h", 10}, {"novas_24h", 9}, {"ultima_vez", 19}},
          {Now() - 24 * 60 * 60});
    if (all)
        table("Instalações", "SELECT p.tipo, i.codigo, i.first_seen, i.last_seen, i.requests FROM installations i "
                             "JOIN products p ON p.id = i.product_id ORDER BY p.tipo, i.codigo",
              {{"tipo", 20}, {"codigo", 12}, {"primeira_vez", 19}, {"ultima_vez", 19}, {"pedidos", 8}});
    table("Atualizações", "SELECT u.id, p.tipo, CASE WHEN u.for_all = 1 THEN 'todas' ELSE "
                          "(SELECT " + std::string(GroupConcat(*c)) + "(codigo, ',') FROM update_targets t WHERE t.update_id = u.id) END, "
                          "u.size, (SELECT COUNT(*) FROM applied a WHERE a.update_id = u.id), u.created_at, u.mensagem "
                          "FROM updates u JOIN products p ON p.id = u.product_id ORDER BY u.id",
          {{"id", 5}, {"tipo", 20}, {"para", 20}, {"bytes", 12}, {"aplicada", 8}, {"publicada_em", 19}, {"mensagem", 10}});
    table("Distribuição",
          "SELECT u.id, p.tipo, " + PercentSql(*c, "u.percent") + " || '%', "
          "(SELECT COUNT(*) FROM offered o WHERE o.update_id = u.id), "
          "(SELECT COUNT(*) FROM applied a WHERE a.update_id = u.id), "
          "(SELECT COUNT(*) FROM update_failures f WHERE f.update_id = u.id), "
          "CASE WHEN u.pause_failures < 0 THEN 'desligada' ELSE '>' || " + PercentSql(*c, "u.pause_failures")
              + " || '% de ' || u.pause_minimum END, u.state "
          "FROM updates u JOIN products p ON p.id = u.product_id WHERE u.package <> '' ORDER BY u.id",
          {{"id", 5}, {"tipo", 20}, {"percentual", 10}, {"ofertada", 8}, {"aplicada", 8}, {"falhou", 6},
           {"pausa_se", 12}, {"estado", 10}});
    if (all)
        table("Aplicadas", "SELECT a.update_id, p.tipo, a.codigo, a.applied_at FROM applied a "
                           "JOIN products p ON p.id = a.product_id ORDER BY a.update_id, a.codigo",
              {{"id", 5}, {"tipo", 20}, {"codigo", 12}, {"aplicada_em", 19}});
    table("Falhas", "SELECT u.id, p.tipo, SUM(f.failures), COUNT(*), MAX(f.last_at), "
                    "(SELECT l.exit_code FROM update_failures l WHERE l.update_id = u.id ORDER BY l.seq DESC LIMIT 1), "
                    "(SELECT l.erro FROM update_failures l WHERE l.update_id = u.id ORDER BY l.seq DESC LIMIT 1) "
                    "FROM update_failures f JOIN updates u ON u.id = f.update_id JOIN products p ON p.id = u.product_id "
                    "GROUP BY u.id, p.tipo ORDER BY u.id",
          {{"id", 5}, {"tipo", 20}, {"falhas", 7}, {"instalacoes", 11}, {"ultima_em", 19}, {"saida", 5},
           {"ultimo_erro", 10}});
    if (all)
        table("Falhas por instalação",
              "SELECT f.update_id, p.tipo, f.codigo, f.failures, f.last_at, f.exit_code, f.erro FROM update_failures f "
              "JOIN products p ON p.id = f.product_id ORDER BY f.update_id, f.codigo",
              {{"id", 5}, {"tipo", 20}, {"codigo", 12}, {"falhas", 7}, {"ultima_em", 19}, {"saida", 5}, {"erro", 10}});
    table("Mensagens", "SELECT m.id, p.tipo, COALESCE(m.codigo, 'todas'), "
                       "(SELECT COUNT(*) FROM message_reads r WHERE r.message_id = m.id), "
                       "m.created_at, m.texto FROM messages m JOIN products p ON p.id = m.product_id ORDER BY m.id",
          {{"id", 5}, {"tipo", 20}, {"para", 12}, {"lida_por", 8}, {"criada_em", 19}, {"texto", 10}});
    if (all)
        table("Leituras",
              "SELECT r.message_id, r.codigo, r.read_at FROM message_reads r ORDER BY r.message_id, r.codigo",
              {{"id", 5}, {"codigo", 12}, {"lida_em", 19}});
    return out.str();
}

} // namespace velmora::server
