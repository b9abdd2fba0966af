// Ed25519 keys, the manifest, and the signed copy written as a new ZIP archive.
#include "server/package_signing.h"

#include "platform/handles.h"
#include "package/package_crypto.h"
#include "package/package_rules.h"
#include "package/zip_reader.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace velmora::server {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

using platform::UniqueFd;
using platform::UniqueFile;

KeyPtr LoadKey(const std::string& file)
{
    UniqueFile f(std::fopen(file.c_str(), "re"));
    if (!f)
        throw SigningError("não foi possível ler a chave de assinatura " + file + ": " + std::strerror(errno));
    KeyPtr key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw SigningError("não é uma chave Ed25519: " + file);
    return key;
}

package::PublicKey PublicKeyOf(EVP_PKEY* key)
{
    package::PublicKey raw(32);
    std::size_t len = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &len) != 1 || len != 32)
        throw SigningError("chave pública indisponível");
    return raw;
}

std::string PublicLine(EVP_PKEY* key)
{
    const package::PublicKey raw = PublicKeyOf(key);
    return package::Base64Encode(raw.data(), raw.size());
}

// A file this process created exclusively, removed again unless Keep() is called: a
// refused or half-written output never stays behind.
class CreatedFile {
public:
    CreatedFile(std::string path, mode_t mode) : m_path(std::move(path))
    {
        UniqueFd fd(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (!fd)
            throw SigningError("não foi possível criar " + m_path + ": " + std::strerror(errno));
        m_fd = fd.get();
        m_file = platform::StreamFromFd(std::move(fd), "wb");
        if (!m_file) {
            const std::string why = std::strerror(errno);
            ::unlink(m_path.c_str());
            throw SigningError("não foi possível abrir " + m_path + ": " + why);
        }
    }
    ~CreatedFile()
    {
        if (!m_kept) {
            m_file.Close();
            ::unlink(m_path.c_str());
        }
    }
    CreatedFile(const CreatedFile&) = delete;
    CreatedFile& operator=(const CreatedFile&) = delete;

    std::FILE* Stream() const { return m_file.get(); }
    // Flushes and syncs; the file is complete on disk when this returns.
    void Finish()
    {
        if (std::fflush(m_file.get()) != 0 || ::fsync(m_fd) != 0 || !m_file.Close())
            throw SigningError("falha ao gravar " + m_path + ": " + std::strerror(errno));
    }
    void Keep() { m_kept = true; }

private:
    std::string m_path;
    UniqueFile m_file;
    int m_fd = -1; // owned by m_file
    bool m_kept = false;
};

std::string Sign(EVP_PKEY* key, const std::string& message)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1
        || EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw SigningError("falha ao assinar o manifesto");
    return package::Base64Encode(sig, len) + "\n";
}

// A ZIP archive written front to back; ZIP64 records wherever a size or offset needs them.
class ZipWriter {
public:
    explicit ZipWriter(FILE* out) : m_out(out) {}

    // A member whose stored bytes come from source (raw copy) or from data (stored).
    void Add(package::ZipEntry e, const std::function<void(const package::MemberSink&)>& source)
    {
        e.flags &= static_cast<std::uint16_t>(~0x0008); // sizes are in the header, no descriptor follows
        e.localHeaderOffset = m_offset;
        const bool big = e.size >= 0xFFFFFFFFu || e.compressedSize >= 0xFFFFFFFFu;
        std::string h;
        Put32(h, 0x04034b50);
        Put16(h, big ? 45 : 20);
        Put16(h, e.flags);
        Put16(h, e.method);
        Put32(h, e.dosTime);
        Put32(h, e.crc);
        Put32(h, big ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.compressedSize));
        Put32(h, big ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.size));
        Put16(h, static_cast<std::uint32_t>(e.name.size()));
        std::string extra;
        if (big) {
            Put16(extra, 0x0001);
            Put16(extra, 16);
            Put64(extra, e.size);
            Put64(extra, e.compressedSize);
        }
        Put16(h, static_cast<std::uint32_t>(extra.size()));
        Write(h + e.name + extra);
        std::uint64_t copied = 0;
        source([&](const unsigned char* d, std::size_t n, std::string&) {
            Write(std::string(reinterpret_cast<const char*>(d), n));
            copied += n;
            return true;
        });
        if (copied != e.compressedSize)
            throw SigningError("membro " + e.name + " copiado pela metade");
        m_entries.push_back(std::move(e));
    }

    void AddStored(const std::string& name, const std::string& data)
    {
        package::ZipEntry e;
        e.name = name;
        e.versionMadeBy = 3 << 8 | 20;
        e.externalAttributes = 0100644u << 16;
        e.crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        e.size = e.compressedSize = data.size();
        Add(e, [&](const package::MemberSink& sink) {
            std::string ignored;
            sink(reinterpret_cast<const unsigned char*>(data.data()), data.size(), ignored);
        });
    }

    void Finish()
    {
        const std::uint64_t cdStart = m_offset;
        for (const auto& e : m_entries) {
            const bool size64 = e.size >= 0xFFFFFFFFu || e.compressedSize >= 0xFFFFFFFFu;
            const bool off64 = e.localHeaderOffset >= 0xFFFFFFFFu;
            std::string extra;
            if (size64 || off64) {
                Put16(extra, 0x0001);
                Put16(extra, (size64 ? 16 : 0) + (off64 ? 8 : 0));
                if (size64) {
                    Put64(extra, e.size);
                    Put64(extra, e.compressedSize);
                }
                if (off64)
                    Put64(extra, e.localHeaderOffset);
            }
            std::string c;
            Put32(c, 0x02014b50);
            Put16(c, e.versionMadeBy);
            Put16(c, size64 || off64 ? 45 : 20);
            Put16(c, e.flags);
            Put16(c, e.method);
            Put32(c, e.dosTime);
            Put32(c, e.crc);
            Put32(c, size64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.compressedSize));
            Put32(c, size64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.size));
            Put16(c, static_cast<std::uint32_t>(e.name.size()));
            Put16(c, static_cast<std::uint32_t>(extra.size()));
            Put16(c, 0);
            Put16(c, 0);
            Put16(c, 0);
            Put32(c, e.externalAttributes);
            Put32(c, off64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.localHeaderOffset));
            Write(c + e.name + extra);
        }
        const std::uint64_t cdSize = m_offset - cdStart, count = m_entries.size();
        const bool zip64 = count >= 0xFFFF || cdSize >= 0xFFFFFFFFu || cdStart >= 0xFFFFFFFFu;
        std::string end;
        if (zip64) {
            const std::uint64_t z64 = m_offset;
            Put32(end, 0x06064b50);
            Put64(end, 44);
            Put16(end, 45);
            Put16(end, 45);
            Put32(end, 0);
            Put32(end, 0);
            Put64(end, count);
            Put64(end, count);
            Put64(end, cdSize);
            Put64(end, cdStart);
            Put32(end, 0x07064b50);
            Put32(end, 0);
            Put64(end, z64);
            Put32(end, 1);
        }
        Put32(end, 0x06054b50);
        Put32(end, 0);
        Put16(end, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
        Put16(end, zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
        Put32(end, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cdSize));
        Put32(end, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cdStart));
        Put16(end, 0);
        Write(end);
    }

private:
    static void Put16(std::string& s, std::uint32_t v)
    {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8 & 0xFF);
    }
    static void Put32(std::string& s, std::uint32_t v)
    {
        Put16(s, v & 0xFFFF);
        Put16(s, v >> 16);
    }
    static void Put64(std::string& s, std::uint64_t v)
    {
        Put32(s, static_cast<std::uint32_t>(v));
        Put32(s, static_cast<std::uint32_t>(v >> 32));
    }
    void Write(const std::string& bytes)
    {
        if (std::fwrite(bytes.data(), 1, bytes.size(), m_out) != bytes.size())
            throw SigningError(std::string("falha ao gravar o pacote assinado: ") + std::strerror(errno));
        m_offset += bytes.size();
    }

    FILE* m_out;
    std::uint64_t m_offset = 0;
    std::vector<package::ZipEntry> m_entries;
};

} // namespace

std::string GenerateSigningKey(const std::string& outFile)
{
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    if (!key)
        throw SigningError("falha ao gerar a chave Ed25519");
    CreatedFile out(outFile, 0600);
    if (PEM_write_PrivateKey(out.Stream(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw SigningError("falha ao gravar " + outFile);
    out.Finish();
    out.Keep();
    return PublicLine(key.get());
}

std::string PublicKeyLine(const std::string& signingKeyFile) { return PublicLine(LoadKey(signingKeyFile).get()); }

std::vector<package::ZipEntry> CheckPackageSource(const std::string& src)
{
    std::vector<package::ZipEntry> entries;
    std::string err;
    if (!package::ReadZipDirectory(src, entries, err))
        throw SigningError("pacote ilegível: " + err);
    if (err = package::DirectoryRefusal(entries); !err.empty())
        throw SigningError("pacote recusado: " + err);
    return entries;
}

void SignPackage(const std::string& src, const std::string& dst, const std::string& tipo, std::int64_t updateId,
                 const std::string& signingKeyFile)
{
    KeyPtr key = LoadKey(signingKeyFile);
    const std::vector<package::ZipEntry> entries = CheckPackageSource(src);
    std::string err;

    // A manifest and signature already in the source are someone else's: replaced, never kept.
    package::Manifest manifest{tipo, updateId, {}};
    std::vector<package::ZipEntry> kept;
    for (const auto& e : entries) {
        if (e.name == package::kManifestName || e.name == package::kSignatureName)
            continue;
        kept.push_back(e);
        if (e.IsFolder())
            continue;
        package::Sha256Stream digest;
        const package::MemberSink hash = [&](const unsigned char* d, std::size_t n, std::string&) {
            return digest.Update(d, n);
        };
        std::string hex;
        if (!package::ReadZipMember(src, e, false, hash, err) || !digest.Finish(hex))
            throw SigningError("pacote ilegível: " + (err.empty() ? "falha no SHA-256 de " + e.name : err));
        manifest.files.push_back({e.name, e.size, hex});
    }
    const std::string manifestText = package::ManifestText(manifest);

    CreatedFile out(dst, 0644);
    ZipWriter zip(out.Stream());
    for (const auto& e : kept) {
        zip.Add(e, [&](const package::MemberSink& sink) {
            if (!package::ReadZipMember(src, e, true, sink, err))
                throw SigningError("pacote ilegível: " + err);
        });
    }
    zip.AddStored(package::kManifestName, manifestText);
    zip.AddStored(package::kSignatureName, Sign(key.get(), manifestText));
    zip.Finish();
    out.Finish();

    // What every updater will do with it: nothing they would refuse leaves this function.
    package::VerifiedPackage verified;
    if (!package::VerifyPackage(dst, {PublicKeyOf(key.get())}, tipo, updateId, verified, err))
        throw SigningError("o pacote assinado não passaria na verificação do atualizador: " + err);
    out.Keep();
}

} // namespace velmora::server
