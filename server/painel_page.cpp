// The dashboard's HTML and SVG.
#include "server/painel_page.h"

#include "server/log_text.h"
#include "server/store.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

namespace velmora::server {

namespace {

const char* kStyle = R"css(
body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.5em}h2{font-size:1.2em;margin-top:2em;border-bottom:1px solid #ccc}
table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #ccc;padding:.25em .6em;text-align:left}
td.n{text-align:right}article{background:#fff;border:1px solid #ddd;padding:.5em 1em;margin:1em 0}
form{display:inline-block;margin:.2em .4em .2em 0}input[type=text]{width:5em}
.legenda span{margin-right:1em}.ofertada{color:#1f77b4}.aplicada{color:#2ca02c}.falhou{color:#d62728}
)css";

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DD HH..." as hours since the epoch; false when it is not such a text.
bool HourNumber(const std::string& text, std::int64_t& hour)
{
    int y = 0, mo = 0, d = 0, h = 0;
    if (text.size() < 13 || std::sscanf(text.c_str(), "%4d-%2d-%2d %2d", &y, &mo, &d, &h) != 4 || mo < 1 || mo > 12
        || d < 1 || d > 31 || h < 0 || h > 23)
        return false;
    hour = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 24 + h;
    return true;
}

std::string Num(std::int64_t n) { return std::to_string(n); }

std::string Fixed(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

constexpr int kWidth = 640, kHeight = 180, kLeft = 48, kRight = 12, kTop = 10, kBottom = 28;

std::string Axes(std::int64_t top, const std::string& from, const std::string& to)
{
    const int x0 = kLeft, x1 = kWidth - kRight, y0 = kHeight - kBottom, y1 = kTop;
    std::string s;
    s += "<line x1=\"" + Num(x0) + "\" y1=\"" + Num(y0) + "\" x2=\"" + Num(x1) + "\" y2=\"" + Num(y0)
       + "\" stroke=\"#888\"/>";
    s += "<line x1=\"" + Num(x0) + "\" y1=\"" + Num(y0) + "\" x2=\"" + Num(x0) + "\" y2=\"" + Num(y1)
       + "\" stroke=\"#888\"/>";
    s += "<text x=\"" + Num(x0 - 4) + "\" y=\"" + Num(y0) + "\" text-anchor=\"end\" font-size=\"11\">0</text>";
    s += "<text x=\"" + Num(x0 - 4) + "\" y=\"" + Num(y1 + 8) + "\" text-anchor=\"end\" font-size=\"11\">" + Num(top)
       + "</text>";
    s += "<text x=\"" + Num(x0) + "\" y=\"" + Num(kHeight - 8) + "\" font-size=\"11\">" + EscapeHtml(from) + "</text>";
    s += "<text x=\"" + Num(x1) + "\" y=\"" + Num(kHeight - 8) + "\" text-anchor=\"end\" font-size=\"11\">"
       + EscapeHtml(to) + "</text>";
    return s;
}

std::string OpenSvg(const std::string& label)
{
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" width=\"" + Num(kWidth) + "\" height=\""
         + Num(kHeight) + "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(kHeight) + "\" aria-label=\""
         + EscapeHtml(label) + "\"><title>" + EscapeHtml(label) + "</title>";
}

std::string Th(const char* text) { return std::string("<th>") + text + "</th>"; }
std::string Td(const std::string& escaped, const char* cls = nullptr)
{
    return cls ? "<td class=\"" + std::string(cls) + "\">" + escaped + "</td>" : "<td>" + escaped + "</td>";
}

// Where the session's token goes in a page drawn for any session: a control character,
// which EscapeHtml never lets through from the database.
constexpr char kTokenMark = '\x01';

std::string Form(const char* action, std::int64_t updateId, const char* button, bool withPercent = false)
{
    std::string s = "<form method=\"post\" action=\"" + std::string(action) + "\">";
    s += "<input type=\"hidden\" name=\"update_id\" value=\"" + Num(updateId) + "\">";
    s += "<input type=\"hidden\" name=\"csrf\" value=\"";
    s += kTokenMark;
    s += "\">";
    if (withPercent)
        s += "<input type=\"text\" name=\"percentual\" inputmode=\"decimal\" aria-label=\"percentual\" required> % ";
    s += "<button type=\"submit\">" + std::string(button) + "</button></form>";
    return s;
}

std::string UpdateArticle(const PainelUpdate& u, const std::vector<PainelHour>& hours)
{
    std::string s = "<article class=\"atualizacao\" id=\"atualizacao-" + Num(u.id) + "\" data-update=\"" + Num(u.id)
                  + "\">";
    s += "<h3>Atualização " + Num(u.id) + " · " + EscapeHtml(u.tipo) + "</h3>";
    s += "<table class=\"resumo\"><tr>" + Th("Estado") + Th("Percentual") + Th("Ofertada a") + Th("Aplicada por")
       + Th("Falhou em") + Th("Publicada em") + "</tr><tr>";
    s += Td(EscapeHtml(u.state), "estado") + Td(EscapeHtml(FormatPercent(u.percent)) + "%", "percentual");
    s += "<td class=\"n ofertada\">" + Num(u.offered) + "</td><td class=\"n aplicada\">" + Num(u.applied)
       + "</td><td class=\"n falhou\">" + Num(u.failed) + "</td>";
    s += Td(EscapeHtml(u.createdAt)) + "</tr></table>";
    s += UpdateChart(u.created, hours);
    s += "<p class=\"legenda\"><span class=\"ofertada\">■ ofertada</span><span class=\"aplicada\">■ aplicada</span>"
         "<span class=\"falhou\">■ falhou</span> (instalações, acumulado por hora)</p>";
    if (u.state != "retirada") {
        s += "<div class=\"acoes\">";
        if (u.state == "ativa")
            s += Form("/pausar", u.id, "Pausar");
        else
            s += Form("/retomar", u.id, "Retomar");
        s += Form("/retirar", u.id, "Retirar");
        s += Form("/percentual", u.id, "Mudar percentual", true);
        s += "</div>";
    }
    return s + "</article>";
}

} // namespace

std::string EscapeHtml(std::string_view text)
{
    const std::string printable = Printable(text);
    std::string out;
    out.reserve(printable.size());
    for (char c : printable) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string UpdateChart(std::int64_t created, const std::vector<PainelHour>& hours)
{
    std::vector<std::pair<std::int64_t, const PainelHour*>> points;
    for (const PainelHour& h : hours) {
        std::int64_t n = 0;
        if (HourNumber(h.hour, n))
            points.emplace_back(n, &h);
    }
    std::int64_t start = created > 0 ? created / 3600 : (points.empty() ? 0 : points.front().first);
    // Reports of an hour before publication (a clock set back) count from the start.
    std::int64_t end = start + 1;
    for (const auto& p : points)
        end = std::max(end, p.first + 1);
    std::int64_t offered = 0, applied = 0, failed = 0;
    for (const auto& p : points) {
        offered += p.second->offered;
        applied += p.second->applied;
        failed += p.second->failed;
    }
    const std::int64_t top = std::max<std::int64_t>({offered, applied, failed, 1});
    const double spanX = kWidth - kLeft - kRight, spanY = kHeight - kTop - kBottom;
    auto x = [&](std::int64_t hour) {
        return kLeft + spanX * static_cast<double>(std::clamp(hour, start, end) - start) / static_cast<double>(end - start);
    };
    auto y = [&](std::int64_t v) { return kHeight - kBottom - spanY * static_cast<double>(v) / static_cast<double>(top); };
    std::string lines[3];
    std::int64_t sums[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
        lines[i] = Fixed(x(start)) + "," + Fixed(y(0));
    // One point per hour, at its end, and at most one per pixel column: hours that fall on
    // the same column end in the last one's point, so a year of hours draws as small as a day.
    for (std::size_t k = 0; k < points.size(); ++k) {
        const auto& p = points[k];
        const std::int64_t adds[3] = {p.second->offered, p.second->applied, p.second->failed};
        for (int i = 0; i < 3; ++i)
            sums[i] += adds[i];
        const bool lastOfColumn = k + 1 == points.size()
                               || static_cast<long>(x(points[k + 1].first + 1)) != static_cast<long>(x(p.first + 1));
        if (!lastOfColumn)
            continue;
        for (int i = 0; i < 3; ++i)
            lines[i] += " " + Fixed(x(p.first + 1)) + "," + Fixed(y(sums[i]));
    }
    auto label = [](std::int64_t hour) {
        // The hour counted in UTC, named in the vendor's zone: "DD/MM HHh".
        const auto t = static_cast<std::time_t>(hour * 3600);
        std::tm local{};
        localtime_r(&t, &local);
        char text[32];
        std::strftime(text, sizeof text, "%d/%m %Hh", &local);
        return std::string(text);
    };
    std::string s = OpenSvg("Instalações que receberam a oferta, aplicaram e falharam ao longo do tempo");
    s += Axes(top, label(start), label(end));
    const char* colors[3] = {"#1f77b4", "#2ca02c", "#d62728"};
    const char* names[3] = {"ofertada", "aplicada", "falhou"};
    for (int i = 0; i < 3; ++i)
        s += "<polyline class=\"serie-" + std::string(names[i]) + "\" fill=\"none\" stroke-width=\"2\" stroke=\""
           + colors[i] + "\" points=\"" + lines[i] + "\"/>";
    return s + "</svg>";
}

std::string SeenChart(const std::vector<PainelSeenDay>& days)
{
    std::int64_t top = 1;
    for (const PainelSeenDay& d : days)
        top = std::max(top, d.installations);
    std::string s = OpenSvg("Instalações vistas por dia");
    s += Axes(top, days.empty() ? "" : days.front().day, days.empty() ? "" : days.back().day);
    const double spanX = kWidth - kLeft - kRight, spanY = kHeight - kTop - kBottom;
    const double step = spanX / static_cast<double>(std::max<std::size_t>(days.size(), 1));
    for (std::size_t i = 0; i < days.size(); ++i) {
        const double h = spanY * static_cast<double>(days[i].installations) / static_cast<double>(top);
        s += "<rect x=\"" + Fixed(kLeft + step * static_cast<double>(i) + 1) + "\" y=\"" + Fixed(kHeight - kBottom - h)
           + "\" width=\"" + Fixed(std::max(step - 2, 1.0)) + "\" height=\"" + Fixed(h) + "\" fill=\"#1f77b4\"><title>"
           + EscapeHtml(days[i].day) + ": " + Num(days[i].installations) + "</title></rect>";
    }
    return s + "</svg>";
}

std::string RenderNotice(const std::string& title, const std::string& text)
{
    return "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>" + EscapeHtml(title)
         + "</title><style>" + kStyle + "</style></head><body><h1>" + EscapeHtml(title) + "</h1><p>" + EscapeHtml(text)
         + "</p></body></html>\n";
}

std::string RenderPainel(const PainelSnapshot& snapshot, const std::string& csrf)
{
    return WithToken(RenderPainelParts(snapshot), csrf);
}

std::string WithToken(const std::vector<std::string>& parts, const std::string& csrf)
{
    const std::string token = EscapeHtml(csrf);
    std::size_t size = 0;
    for (const std::string& p : parts)
        size += p.size() + token.size();
    std::string page;
    page.reserve(size);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            page += token;
        page += parts[i];
    }
    return page;
}

std::vector<std::string> RenderPainelParts(const PainelSnapshot& snapshot)
{
    std::string s = "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Painel de "
                    "atualizações</title><style>";
    s += kStyle;
    s += "</style></head><body><h1>Painel de atualizações</h1>";

    std::map<std::int64_t, std::vector<PainelHour>> hoursOf;
    for (const PainelHour& h : snapshot.hours)
        hoursOf[h.updateId].push_back(h);
    s += "<section id=\"atualizacoes\"><h2>Atualizações</h2>";
    if (snapshot.updates.empty())
        s += "<p>Nenhuma atualização publicada.</p>";
    for (const PainelUpdate& u : snapshot.updates)
        s += UpdateArticle(u, hoursOf[u.id]);
    if (snapshot.olderThan > 0)
        s += "<p class=\"mais-antigas\"><a href=\"/?antes=" + Num(snapshot.olderThan) + "\">Atualizações mais antigas</a></p>";
    s += "</section>";

    s += "<section id=\"falhas\"><h2>Falhas</h2>";
    if (snapshot.failures.empty()) {
        s += "<p>Nenhuma falha relatada.</p>";
    } else {
        s += "<table><tr>" + Th("Atualização") + Th("Falhas") + Th("Instalações") + Th("Último código de saída")
           + Th("Último erro") + Th("Em") + "</tr>";
        for (const PainelFailures& f : snapshot.failures)
            s += "<tr data-update=\"" + Num(f.updateId) + "\">" + Td(Num(f.updateId)) + Td(Num(f.failures), "n")
               + Td(Num(f.installations), "n") + Td(Num(f.lastExitCode), "n") + Td(EscapeHtml(f.lastError), "erro")
               + Td(EscapeHtml(f.lastAt)) + "</tr>";
        s += "</table>";
    }
    s += "</section>";

    s += "<section id=\"instalacoes\"><h2>Instalações vistas por dia</h2><p>Instalações conhecidas: <span "
         "class=\"total\">"
       + Num(snapshot.installations) + "</span>. Últimos " + Num(kPainelDays) + " dias (dias em UTC).</p>";
    std::map<std::string, std::vector<PainelSeenDay>> byProduct;
    for (const PainelSeenDay& d : snapshot.seenDays)
        byProduct[d.tipo].push_back(d);
    if (byProduct.empty())
        s += "<p>Nenhuma instalação vista.</p>";
    for (const auto& [tipo, days] : byProduct)
        s += "<h3>" + EscapeHtml(tipo) + "</h3>" + SeenChart(days);
    s += "</section>";

    s += "<section id=\"mensagens\"><h2>Mensagens</h2>";
    if (snapshot.messages.empty()) {
        s += "<p>Nenhuma mensagem.</p>";
    } else {
        s += "<table><tr>" + Th("Id") + Th("Produto") + Th("Para") + Th("Criada em") + Th("Lida por") + Th("Texto")
           + "</tr>";
        for (const PainelMessage& m : snapshot.messages)
            s += "<tr>" + Td(Num(m.id)) + Td(EscapeHtml(m.tipo)) + Td(m.codigo ? EscapeHtml(*m.codigo) : "todas")
               + Td(EscapeHtml(m.createdAt)) + Td(Num(m.reads), "n lidas") + Td(EscapeHtml(m.texto), "texto") + "</tr>";
        s += "</table>";
    }
    s += "</section>";

    s += "<section id=\"auditoria\"><h2>Alterações feitas pelo painel</h2>";
    if (snapshot.audit.empty()) {
        s += "<p>Nenhuma alteração.</p>";
    } else {
        s += "<table><tr>" + Th("Quando") + Th("Link de acesso") + Th("O quê") + "</tr>";
        for (const PainelAuditEntry& a : snapshot.audit)
            s += "<tr>" + Td(EscapeHtml(a.at)) + Td(Num(a.linkId), "n") + Td(EscapeHtml(a.acao), "acao") + "</tr>";
        s += "</table>";
    }
    s += "</section></body></html>\n";
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at = s.find(kTokenMark); at != std::string::npos; at = s.find(kTokenMark, from)) {
        parts.push_back(s.substr(from, at - from));
        from = at + 1;
    }
    parts.push_back(s.substr(from));
    return parts;
}

} // namespace velmora::server
