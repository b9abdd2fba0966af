// Verification of the extracted package.
#include "package_check.h"

#include "package_crypto.h"
#include "update_state.h"
#include "utf8_path.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace velmora::package {
namespace fs = std::filesystem;
using platform::PathFromUtf8;
using platform::Utf8FromPath;

namespace {

std::string ReadAll(const std::string& path, bool& ok)
{
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    ok = static_cast<bool>(in);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Joined(const std::string& dir, const std::string& name)
{
    return (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) ? dir + name : dir + "/" + name;
}

bool IsLowerHex64(const std::string& s)
{
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct Listed {
    std::uint64_t size;
    std::string sha256;
    bool seen = false;
};

bool LoadKeys(const std::string& appDir, std::vector<std::vector<unsigned char>>& keys, std::string& err)
{
    const std::string path = Joined(appDir, kPublicKeyFile);
    bool ok = false;
    std::istringstream lines(ReadAll(path, ok));
    if (!ok) {
        err = "arquivo de chave pública ausente: " + path;
        return false;
    }
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        std::vector<unsigned char> key;
        if (Base64Decode(line, key) && key.size() == 32)
            keys.push_back(key);
    }
    if (keys.empty()) {
        err = "nenhuma chave pública válida em " + path;
        return false;
    }
    return true;
}

bool ParseManifest(const std::string& text, const std::string& tipo, std::int32_t updateId,
                   std::map<std::string, Listed>& files, std::string& err)
{
    const auto m = nlohmann::json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
        err = "manifesto não é um objeto JSON";
        return false;
    }
    const auto t = m.find("tipo"), u = m.find("update_id"), a = m.find("arquivos");
    if (t == m.end() || !t->is_string() || u == m.end() || !u->is_number_integer() || a == m.end() || !a->is_array()) {
        err = "manifesto sem \"tipo\", \"update_id\" ou \"arquivos\"";
        return false;
    }
    if (t->get<std::string>() != tipo) {
        err = "manifesto de outro produto: " + t->get<std::string>();
        return false;
    }
    if (u->get<std::int64_t>() != updateId) {
        err = "manifesto de outra atualização: " + std::to_string(u->get<std::int64_t>());
        return false;
    }
    for (const auto& f : *a) {
        const auto n = f.find("nome"), s = f.find("tamanho"), h = f.find("sha256");
        if (!f.is_object() || n == f.end() || !n->is_string() || s == f.end() || !s->is_number_unsigned()
            || h == f.end() || !h->is_string() || !IsLowerHex64(h->get<std::string>())) {
            err = "item malformado no manifesto";
            return false;
        }
        if (!files.emplace(n->get<std::string>(), Listed{s->get<std::uint64_t>(), h->get<std::string>()}).second) {
            err = "item repetido no manifesto: " + n->get<std::string>();
            return false;
        }
    }
    return true;
}

} // namespace

bool VerifyExtractedPackage(const std::string& extractDir, const std::string& appDir, const std::string& tipo,
                            std::int32_t updateId, std::string& err)
{
    err.clear();
    std::vector<std::vector<unsigned char>> keys;
    if (!LoadKeys(appDir, keys, err))
        return false;
    bool ok = false;
    const std::string manifest = ReadAll(Joined(extractDir, kManifestName), ok);
    if (!ok) {
        err = "pacote sem " + std::string(kManifestName);
        return false;
    }
    std::string sigText = ReadAll(Joined(extractDir, kSignatureName), ok);
    if (!ok) {
        err = "pacote sem " + std::string(kSignatureName);
        return false;
    }
    if (sigText.size() >= 2 && sigText.compare(sigText.size() - 2, 2, "\r\n") == 0)
        sigText.resize(sigText.size() - 2);
    else if (!sigText.empty() && sigText.back() == '\n')
        sigText.pop_back();
    std::vector<unsigned char> signature;
    if (!Base64Decode(sigText, signature) || signature.size() != 64) {
        err = "assinatura malformada";
        return false;
    }
    bool signedByUs = false;
    for (const auto& key : keys)
        signedByUs = signedByUs || VerifyEd25519(key, manifest, signature);
    if (!signedByUs) {
        err = "a assinatura do manifesto não confere com nenhuma chave pública";
        return false;
    }
    std::map<std::string, Listed> files;
    if (!ParseManifest(manifest, tipo, updateId, files, err))
        return false;

    std::error_code ec;
    const fs::path root = PathFromUtf8(extractDir);
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec))
            continue;
        const std::u8string relative = fs::relative(it->path(), root, ec).generic_u8string();
        const std::string name(relative.begin(), relative.end());
        if (name == kManifestName || name == kSignatureName)
            continue;
        auto listed = files.find(name);
        if (listed == files.end() || !it->is_regular_file(ec)) {
            err = "arquivo fora do manifesto: " + name;
            return false;
        }
        std::string sha;
        std::uint64_t size = 0;
        if (!Sha256File(Utf8FromPath(it->path()), sha, size, err))
            return false;
        if (size != listed->second.size || sha != listed->second.sha256) {
            err = "conteúdo difere do manifesto: " + name;
            return false;
        }
        listed->second.seen = true;
    }
    if (ec) {
        err = ec.message();
        return false;
    }
    for (const auto& [name, listed] : files) {
        if (!listed.seen) {
            err = "arquivo do manifesto ausente no pacote: " + name;
            return false;
        }
    }
    const std::int64_t installed = InstalledUpdate(appDir);
    if (updateId <= installed) {
        err = "atualização " + std::to_string(updateId) + " não é posterior à instalada (" + std::to_string(installed) + ")";
        return false;
    }
    platform::RemoveFile(Joined(extractDir, kManifestName));
    platform::RemoveFile(Joined(extractDir, kSignatureName));
    return true;
}

} // namespace velmora::package
