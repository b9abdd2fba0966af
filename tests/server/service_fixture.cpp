#include "tests/server/service_fixture.h"

std::string g_packageDir;

std::string BackendName(const ::testing::TestParamInfo<Db>& info)
{
    return info.param == Db::Sqlite ? "SQLite" : "PostgreSQL";
}

Json Who(const char* codigo) { return {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}}; }

Json Failure(const char* codigo, std::int64_t updateId, int exitCode, const std::string& erro)
{
    return {{"tipo", "ETQ_ROTULANA"}, {"codigo", codigo}, {"update_id", updateId}, {"codigo_saida", exitCode},
            {"erro", erro}};
}

std::string Trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::vector<std::string> TableRows(const std::string& status, const std::string& title)
{
    std::vector<std::string> rows;
    const auto at = status.find(title + "\n");
    if (at == std::string::npos)
        return rows;
    std::istringstream lines(status.substr(at));
    std::string line;
    std::getline(lines, line); // title
    std::getline(lines, line); // column names
    while (std::getline(lines, line) && !line.empty() && line != "(nenhum)")
        rows.push_back(line);
    return rows;
}

Command RunApi(const std::vector<std::string>& args)
{
    std::vector<std::string> all = args;
    const auto at = std::find(all.begin(), all.end(), "--db");
    if (at != all.end() && at + 1 != all.end() && IsPostgresUri(at[1]) && !g_packageDir.empty())
        all.insert(all.end(), {"--pacotes", g_packageDir});
    const ProgramRun run = RunProgram(VELMORA_API_BIN, all, true);
    return {run.exitCode, run.out};
}
