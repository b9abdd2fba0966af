// Package rules and the check of an archive against its signed manifest.
#include "package/package_rules.h"

#include "package/package_crypto.h"
#include "platform/path_text.h"
#include "package/update_state.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <sstream>

namespace velmora::package {
namespace {

constexpr std::uint64_t kMaxManifestBytes = 4u << 20;
constexpr std::uint64_t kMaxSignatureBytes = 1024;

bool IsLowerHex64(const std::string& s)
{
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Well-formed UTF-8 without control characters, which would forge lines in a log or a
// terminal.
bool IsCleanUtf8(const std::string& s)
{
    for (std::size_t i = 0, n; i < s.size(); i += n)
        if ((n = platform::CleanUtf8Sequence(s, i)) == 0)
            return false;
    return true;
}

bool IsPackageOwn(const std::string& name) { return name == kManifestName || name == kSignatureName; }

bool ReadSmallMember(const std::string& zipFile, const ZipEntry& e, std::uint64_t limit, std::string& text,
                     std::string& err)
{
    if (e.size > limit) {
        err = e.name + " grande demais";
        return false;
    }
    text.clear();
    return ReadZipMember(zipFile, e, false,
                         [&](const unsigned char* d, std::size_t n, std::string&) {
                             text.append(reinterpret_cast<const char*>(d), n);
                             return true;
                         },
                         err);
}

bool SignedByOneOf(const std::vector<PublicKey>& keys, const std::string& manifest, std::string sigText)
{
    sigText = platform::Trim(sigText);
    std::vector<unsigned char> signature;
    if (!Base64Decode(sigText, signature) || signature.size() != 64)
        return false;
    for (const auto& key : keys)
        if (VerifyEd25519(key, manifest, signature))
            return true;
    return false;
}

} // namespace

std::string MemberNameRefusal(const std::string& name)
{
    const std::string quoted = "\"" + name + "\"";
    if (!IsCleanUtf8(name))
        return "nome de item com caracteres de controle ou fora de UTF-8 no pacote";
    if (name.empty() || name == "/")
        return "nome de item vazio no pacote";
    if (name.find_first_of("\\:*?\"<>|") != std::string::npos)
        return "nome de item com caractere proibido no pacote: " + quoted;
    if (name.front() == '/')
        return "nome de item absoluto no pacote: " + quoted;
    const std::string path = name.back() == '/' ? name.substr(0, name.size() - 1) : name;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return "nome de item recusado no pacote (fora da pasta ou ambíguo): " + quoted;
        start = end + 1;
    }
    return "";
}

bool IsReservedName(const std::string& name)
{
    const std::string lower = platform::AsciiLower(name);
    for (const char* reserved : {kInstalledFile, kFailuresFile, kJournalFile, kRunLockFile, kUpdaterLogFile,
                                 kManifestName, kSignatureName})
        if (lower == reserved)
            return true;
    return false;
}

std::string DirectoryRefusal(const std::vector<ZipEntry>& entries)
{
    std::set<std::string> files, folders;
    for (const ZipEntry& e : entries) {
        if (IsPackageOwn(e.name))
            continue;
        if (std::string why = MemberNameRefusal(e.name); !why.empty())
            return why;
        const std::string quoted = "\"" + e.name + "\"";
        if (IsReservedName(e.name))
            return "nome reservado à instalação no pacote: " + quoted;
        if (e.IsSymbolicLink())
            return "link simbólico no pacote: " + quoted;
        if (e.flags & 0x0001)
            return "Cannot unzip item " + quoted + " : encryption is not supported.";
        if (e.flags & 0x0020)
            return "Cannot unzip item " + quoted + " : Patch sets are not supported.";
        if (!e.IsFolder() && e.method != 0 && e.method != 8)
            return "Unsupported compression format " + std::to_string(e.method);
        const std::string key = platform::AsciiLower(e.IsFolder() ? e.name.substr(0, e.name.size() - 1) : e.name);
        if (!(e.IsFolder() ? folders : files).insert(key).second)
            return "item repetido no pacote: " + quoted;
    }
    // A name used for a file must not also hold other members, and no two differ only in case.
    for (const std::string& f : files) {
        if (folders.count(f))
            return "item repetido no pacote: \"" + f + "\"";
        const auto next = files.lower_bound(f + "/");
        if ((next != files.end() && next->compare(0, f.size() + 1, f + "/") == 0)
            || [&] { const auto d = folders.lower_bound(f + "/");
                     return d != folders.end() && d->compare(0, f.size() + 1, f + "/") == 0; }())
            return "item é arquivo e pasta no pacote: \"" + f + "\"";
    }
    return "";
}

bool ParseManifest(const std::string& text, Manifest& manifest, std::string& err)
{
    manifest = {};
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
    manifest.tipo = t->get<std::string>();
    manifest.updateId = u->get<std::int64_t>();
    for (const auto& f : *a) {
        const auto n = f.is_object() ? f.find("nome") : f.end();
        const auto s = f.is_object() ? f.find("tamanho") : f.end();
        const auto h = f.is_object() ? f.find("sha256") : f.end();
        if (n == f.end() || !n->is_string() || s == f.end() || !s->is_number_unsigned() || h == f.end()
            || !h->is_string() || !IsLowerHex64(h->get<std::string>())) {
            err = "item malformado no manifesto";
            return false;
        }
        manifest.files.push_back({n->get<std::string>(), s->get<std::uint64_t>(), h->get<std::string>()});
    }
    return true;
}

std::string ManifestText(const Manifest& manifest)
{
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const ListedFile& f : manifest.files)
        files.push_back({{"nome", f.name}, {"tamanho", f.size}, {"sha256", f.sha256}});
    const nlohmann::ordered_json json{{"tipo", manifest.tipo}, {"update_id", manifest.updateId}, {"arquivos", files}};
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool LoadPublicKeys(const std::string& file, std::vector<PublicKey>& keys, std::string& err)
{
    keys.clear();
    std::string text;
    if (!ReadWholeFile(file, text)) {
        err = "arquivo de chave pública ausente: " + file;
        return false;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        PublicKey key;
        if (Base64Decode(platform::Trim(line), key) && key.size() == 32)
            keys.push_back(key);
    }
    if (keys.empty()) {
        err = "nenhuma chave pública válida em " + file;
        return false;
    }
    return true;
}

bool VerifyPackage(const std::string& zipFile, const std::vector<PublicKey>& keys, const std::string& tipo,
                   std::int64_t updateId, VerifiedPackage& out, std::string& err)
{
    out = {};
    std::vector<ZipEntry> entries;
    if (!ReadZipDirectory(zipFile, entries, err))
        return false;
    if (err = DirectoryRefusal(entries); !err.empty())
        return false;
    const ZipEntry *manifestEntry = nullptr, *signatureEntry = nullptr;
    for (const ZipEntry& e : entries) {
        if (e.name == kManifestName)
            manifestEntry = &e;
        else if (e.name == kSignatureName)
            signatureEntry = &e;
    }
    if (!manifestEntry || !signatureEntry) {
        err = "pacote sem " + std::string(!manifestEntry ? kManifestName : kSignatureName);
        return false;
    }
    std::string manifestText, sigText;
    if (!ReadSmallMember(zipFile, *manifestEntry, kMaxManifestBytes, manifestText, err)
        || !ReadSmallMember(zipFile, *signatureEntry, kMaxSignatureBytes, sigText, err))
        return false;
    if (!SignedByOneOf(keys, manifestText, sigText)) {
        err = "a assinatura do manifesto não confere com nenhuma chave pública";
        return false;
    }
    Manifest& m = out.manifest;
    if (!ParseManifest(manifestText, m, err))
        return false;
    if (m.tipo != tipo) {
        err = "manifesto de outro produto: " + m.tipo;
        return false;
    }
    if (m.updateId != updateId) {
        err = "manifesto de outra atualização: " + std::to_string(m.updateId);
        return false;
    }
    std::map<std::string, const ListedFile*> listed;
    for (const ListedFile& f : m.files) {
        if (!listed.emplace(f.name, &f).second) {
            err = "item repetido no manifesto: " + f.name;
            return false;
        }
    }
    for (const ZipEntry& e : entries) {
        if (IsPackageOwn(e.name))
            continue;
        if (!e.IsFolder()) {
            const auto it = listed.find(e.name);
            if (it == listed.end()) {
                err = "arquivo fora do manifesto: " + e.name;
                return false;
            }
            if (it->second->size != e.size) {
                err = "conteúdo difere do manifesto: " + e.name;
                return false;
            }
            listed.erase(it);
        }
        out.members.push_back(e);
    }
    if (!listed.empty()) {
        err = "arquivo do manifesto ausente no pacote: " + listed.begin()->first;
        return false;
    }
    return true;
}

} // namespace velmora::package
