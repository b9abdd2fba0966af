// The admin commands' writes: products and keys, publications and their packages, rollout
// changes, messages.
#include "server/store.h"

#include "server/api.h"
#include "platform/handles.h"
#include "server/log_text.h"
#include "server/package_signing.h"
#include "server/store_internal.h"

#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <unistd.h>

namespace velmora::server {
namespace fs = std::filesystem;
using namespace detail;

namespace {

// A file of this process's own in the package folder, removed on every path.
class TempFile {
public:
    explicit TempFile(const std::string& dir) : m_path(dir + "/.entrada-XXXXXX")
    {
        m_fd.reset(::mkostemp(m_path.data(), O_CLOEXEC));
        if (!m_fd)
            throw DbError("não foi possível criar um arquivo em " + dir);
    }
    ~TempFile() { ::unlink(m_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return m_path; }
    int Fd() const { return m_fd.get(); }

private:
    std::string m_path;
    platform::UniqueFd m_fd;
};

// Reads the whole of src (a file or a pipe) into to.
void Receive(const std::string& src, const TempFile& to)
{
    std::ifstream in(src, std::ios::binary);
    if (!in)
        throw DbError("não foi possível ler " + src);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        for (std::size_t done = 0; done < n;) {
            const ssize_t w = ::write(to.Fd(), buf.data() + done, n - done);
            if (w <= 0)
                throw DbError("falha ao gravar " + to.Path());
            done += static_cast<std::size_t>(w);
        }
    }
    if (in.bad())
        throw DbError("falha ao ler " + src);
}

} // namespace

std::string Store::AddProduct(const std::string& tipo) { return NewKey(tipo, true); }

std::string Store::AddKey(const std::string& tipo) { return NewKey(tipo, false); }

std::string Store::NewKey(const std::string& tipo, bool productMayBeNew)
{
    if (!IsTipo(tipo))
        throw DbError("código de produto inválido: " + Printable(tipo));
    const std::string key = RandomHex(32);
    auto c = Acquire();
    Transaction t(*c);
    if (productMayBeNew)
        c->Prepare("INSERT INTO products(tipo, created_at) VALUES(?, ?) ON CONFLICT DO NOTHING").Bind(1, tipo).Bind(2, Now()).Run();
    const std::int64_t product = ProductId(*c, tipo);
    c->Prepare("INSERT INTO app_keys(product_id, key_hash, created_at) VALUES(?, ?, ?)")
        .Bind(1, product)
        .Bind(2, HashKey(key))
        .Bind(3, Now())
        .Run();
    t.Commit();
    return key;
}

void Store::RevokeKey(const std::string& tipo, const std::optional<std::string>& key, std::optional<std::int64_t> id)
{
    const std::string hash = key ? HashKey(*key) : std::string();
    auto c = Acquire();
    Transaction t(*c);
    const std::int64_t product = ProductId(*c, tipo);
    Statement q = c->Prepare("SELECT id FROM app_keys WHERE product_id = ? AND revoked_at IS NULL AND "
                             "(key_hash = ? OR id = ?)");
    q.Bind(1, product).Bind(2, key ? hash : std::string("-")).Bind(3, id.value_or(-1));
    if (!q.Step())
        throw DbError("chave não encontrada entre as chaves em uso de " + tipo);
    const std::int64_t keyId = q.Int(0);
    q.Run();
    Statement n = c->Prepare("SELECT COUNT(*) FROM app_keys WHERE product_id = ? AND revoked_at IS NULL");
    n.Bind(1, product);
    n.Step();
    const std::int64_t inUse = n.Int(0);
    n.Run();
    if (inUse <= 1)
        throw DbError("é a única chave em uso de " + tipo + ": crie outra com add-key e distribua-a antes");
    c->Prepare("UPDATE app_keys SET revoked_at = ? WHERE id = ?").Bind(1, Now()).Bind(2, keyId).Run();
    t.Commit();
    std::unique_lock lock(m_keysMutex);
    m_knownKeys.clear();
}

std::string Store::PackageOf(std::int64_t updateId)
{
    auto c = Acquire();
    Statement q = c->Prepare("SELECT package FROM updates WHERE id = ?");
    q.Bind(1, updateId);
    return q.Step() ? q.Text(0) : std::string();
}

std::int64_t Store::PublishUpdate(const std::string& tipo, const std::string& zipPath,
                                  const std::optional<std::string>& mensagem, const std::vector<std::string>& codigos,
                                  const std::string& signingKeyFile, const RolloutSettings& rollout)
{
    for (const std::string& codigo : codigos)
        if (!IsCodigo(codigo))
            throw DbError("código de instalação inválido: " + Printable(codigo));
    if (m_packageDir.empty())
        throw DbError("falta a pasta dos pacotes (--pacotes PASTA, a mesma de serve)");
    {
        auto c = Acquire();
        ProductId(*c, tipo); // an unknown product fails before anything is read
    }
    // Whatever is slow (reading a source that may be a pipe, checking, signing, syncing)
    // happens outside any transaction: clients' writes never wait on it. The update's
    // row exists from the first transaction on, without a package, so it is offered
    // only once the second one names its file.
    TempFile source(m_packageDir);
    Receive(zipPath, source);
    CheckPackageSource(source.Path());
    std::int64_t product = 0, id = 0;
    Retrying([&] {
        auto c = Acquire();
        Transaction t(*c);
        product = ProductId(*c, tipo);
        Statement insert = c->Prepare("INSERT INTO updates(product_id, package, size, mensagem, for_all, created_at, "
                                      "percent, pause_failures, pause_minimum) VALUES(?, '', ?, ?, ?, ?, ?, ?, ?) "
                                      "RETURNING id");
        insert.Bind(1, product)
            .Bind(2, std::int64_t{0})
            .Bind(3, mensagem)
            .Bind(4, codigos.empty() ? 1 : 0)
            .Bind(5, Now())
            .Bind(6, rollout.percent)
            .Bind(7, rollout.pauseFailures)
            .Bind(8, rollout.pauseMinimum);
        insert.Step();
        id = insert.Int(0);
        insert.Run();
        t.Commit();
    });
    const std::string name = NewPackageName(id);
    const std::string stored = m_packageDir + "/" + name;
    try {
        if (signingKeyFile.empty())
            CopyDurably(source.Path(), stored);
        else
            SignPackage(source.Path(), stored, tipo, id, signingKeyFile);
        SyncFolder(m_packageDir);
        const auto size = static_cast<std::int64_t>(fs::file_size(stored));
        Retrying([&] {
            auto c = Acquire();
            Transaction t(*c);
            c->Prepare("UPDATE updates SET package = ?, size = ? WHERE id = ?").Bind(1, name).Bind(2, size).Bind(3, id).Run();
            for (const std::string& codigo : codigos)
                c->Prepare("INSERT INTO update_targets(update_id, codigo) VALUES(?, ?) ON CONFLICT DO NOTHING")
                    .Bind(1, id)
                    .Bind(2, codigo)
                    .Run();
            t.Commit();
        });
    } catch (...) {
        std::error_code ignored;
        fs::remove(stored, ignored);
        try {
            Retrying([&] {
                auto c = Acquire();
                Transaction t(*c);
                c->Prepare("DELETE FROM update_targets WHERE update_id = ?").Bind(1, id).Run();
                c->Prepare("DELETE FROM updates WHERE id = ? AND package = ''").Bind(1, id).Run();
                t.Commit();
            });
        } catch (...) {
            // The row stays without a package: never offered.
        }
        throw;
    }
    ForgetOffers(product, nullptr);
    return id;
}

std::int64_t Store::RepublishUpdate(const std::string& tipo, std::int64_t fromUpdate,
                                    const std::optional<std::string>& mensagem,
                                    const std::vector<std::string>& codigos, const std::string& signingKeyFile,
                                    const RolloutSettings& rollout)
{
    std::string source;
    std::optional<std::string> text = mensagem;
    {
        auto c = Acquire();
        const std::int64_t product = ProductId(*c, tipo);
        Statement q = c->Prepare("SELECT package, mensagem FROM updates WHERE id = ? AND product_id = ? AND package <> ''");
        q.Bind(1, fromUpdate).Bind(2, product);
        if (!q.Step())
            throw DbError("atualização " + std::to_string(fromUpdate) + " não publicada para " + tipo);
        source = m_packageDir + "/" + q.Text(0);
        if (!text && !q.IsNull(1))
            text = q.Text(1);
    }
    // Signed again for its new number: updaters refuse a package signed for another one.
    return PublishUpdate(tipo, source, text, codigos, signingKeyFile, rollout);
}

std::string Store::ChangeRollout(std::int64_t updateId, RolloutChange change, std::int64_t percent)
{
    std::int64_t product = 0;
    const std::string now = Retrying([&] {
        auto c = Acquire();
        Transaction t(*c);
        Statement q = c->Prepare(std::string("SELECT state, percent, product_id FROM updates WHERE id = ? AND package <> ''")
                                 + ForUpdate(*c));
        q.Bind(1, updateId);
        if (!q.Step())
            throw DbError("atualização desconhecida: " + std::to_string(updateId));
        std::string state = q.Text(0);
        std::int64_t units = q.Int(1);
        product = q.Int(2);
        q.Run();
        const std::string id = std::to_string(updateId);
        if (state == kWithdrawn && change != RolloutChange::Withdraw)
            throw DbError("a atualização " + id + " foi retirada e não volta a ser oferecida; para oferecer o "
                          "pacote de novo, publique-o com publish-update --de-update " + id);
        switch (change) {
        case RolloutChange::Percent:
            units = percent;
            c->Prepare("UPDATE updates SET percent = ? WHERE id = ?").Bind(1, units).Bind(2, updateId).Run();
            break;
        case RolloutChange::Pause:
            state = kPaused;
            break;
        case RolloutChange::Withdraw:
            state = kWithdrawn;
            break;
        case RolloutChange::Resume: {
            // The automatic pause judges the reports that come from now on.
            // (an installation counted before counts again with its next report)
            if (state != kActive)
                c->Prepare("UPDATE update_reports SET current = 0 WHERE update_id = ?").Bind(1, updateId).Run();
            state = kActive;
            break;
        }
        }
        c->Prepare("UPDATE updates SET state = ? WHERE id = ?").Bind(1, state).Bind(2, updateId).Run();
        t.Commit();
        return FormatPercent(units) + "% " + state;
    });
    ForgetOffers(product, nullptr);
    return now;
}

std::string Store::ChangePause(std::int64_t updateId, const PauseChange& change)
{
    std::int64_t product = 0;
    std::string paused;
    const std::string now = Retrying([&] {
        auto c = Acquire();
        Transaction t(*c);
        Statement q = c->Prepare(
            std::string("SELECT pause_failures, pause_minimum, product_id FROM updates WHERE id = ? AND package <> ''")
            + ForUpdate(*c));
        q.Bind(1, updateId);
        if (!q.Step())
            throw DbError("atualização desconhecida: " + std::to_string(updateId));
        std::int64_t failures = q.Int(0), minimum = q.Int(1);
        product = q.Int(2);
        q.Run();
        if (change.off)
            failures = kPauseOff;
        else if (change.failures)
            failures = *change.failures;
        if (change.minimum)
            minimum = *change.minimum;
        c->Prepare("UPDATE updates SET pause_failures = ?, pause_minimum = ? WHERE id = ?")
            .Bind(1, failures)
            .Bind(2, minimum)
            .Bind(3, updateId)
            .Run();
        // New limits apply to the reports already counted, not only to the next one.
        paused = PauseIfFailing(*c, updateId);
        t.Commit();
        return failures == kPauseOff ? std::string("pausa automática desligada")
                                     : "pausa automática acima de " + FormatPercent(failures)
                                           + "% de falhas, com ao menos " + std::to_string(minimum) + " relatos";
    });
    AfterReport(product, paused);
    return now;
}

std::int64_t Store::PostMessage(const std::string& tipo, const std::optional<std::string>& codigo,
                                const std::string& texto)
{
    if (codigo && !IsCodigo(*codigo))
        throw DbError("código de instalação inválido: " + Printable(*codigo));
    auto c = Acquire();
    Transaction t(*c);
    const std::int64_t product = ProductId(*c, tipo);
    Statement insert = c->Prepare("INSERT INTO messages(product_id, codigo, texto, created_at) VALUES(?, ?, ?, ?) "
                                  "RETURNING id");
    insert.Bind(1, product).Bind(2, codigo).Bind(3, texto).Bind(4, Now());
    insert.Step();
    const std::int64_t id = insert.Int(0);
    insert.Run();
    t.Commit();
    return id;
}

} // namespace velmora::server
