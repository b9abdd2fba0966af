// Reading a batch: files and ZIP members, label detection and counting, the batch's texts.
#include "app/form/label_batch.h"

#include "package/archive_limits.h"
#include "package/zip_reader.h"
#include "platform/path_text.h"
#include "platform/utf8_path.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace rotulana::form {
namespace {

using velmora::platform::ByteBuffer;

bool EndsWith(const std::string& name, const char* ext)
{
    const std::string lower = velmora::platform::AsciiLower(name);
    const std::string e(ext);
    return lower.size() > e.size() && lower.compare(lower.size() - e.size(), e.size(), e) == 0;
}

std::string NameOf(const std::string& path) { return velmora::platform::FileNameOf(path); }

TLabelFile MakeLabel(std::string name, ByteBuffer bytes)
{
    TLabelFile f{std::move(name), std::move(bytes), 0};
    f.labels = CountLabels(f.bytes.data(), f.bytes.size());
    return f;
}

std::string ZipRefused(const std::string& path, const std::string& why)
{
    return "Arquivo ZIP recusado: " + NameOf(path) + ": " + why;
}

// A ZIP's members, in archive order: labels read into the batch, the rest named as ignored.
bool ReadZip(const std::string& path, TLabelBatch& batch, std::string& refusal)
{
    using namespace velmora::package;
    std::vector<ZipEntry> entries;
    std::string err;
    if (!ReadZipDirectory(path, entries, err)) {
        refusal = ZipRefused(path, err);
        return false;
    }
    if (std::string why = ArchiveLimitRefusal(entries); !why.empty()) {
        refusal = ZipRefused(path, why);
        return false;
    }
    // Members are read whole into memory: the limits above bound them, and every CRC is
    // checked before the batch may print.
    std::vector<TLabelFile> labels;
    std::vector<std::string> ignored;
    for (const ZipEntry& e : entries) {
        if (e.IsFolder())
            continue;
        const std::string name = NameOf(e.name);
        if (IsZipName(e.name)) {
            ignored.push_back(name);
            continue;
        }
        ByteBuffer bytes;
        bytes.reserve(static_cast<std::size_t>(e.size));
        const MemberSink sink = [&](const unsigned char* data, std::size_t n, std::string&) {
            bytes.insert(bytes.end(), data, data + n);
            return true;
        };
        if (!ReadZipMember(path, e, false, sink, err)) {
            refusal = ZipRefused(path, err);
            return false;
        }
        if (IsLabelName(e.name) || LooksLikeZpl(bytes.data(), bytes.size()))
            labels.push_back(MakeLabel(name, std::move(bytes)));
        else
            ignored.push_back(name);
    }
    for (TLabelFile& f : labels)
        batch.files.push_back(std::move(f));
    batch.ignored.insert(batch.ignored.end(), ignored.begin(), ignored.end());
    return true;
}

// A file that is neither named a label nor a ZIP and is this large is not read to look at.
constexpr std::uintmax_t kMaxSniffedFile = 64u << 20;

} // namespace

int TLabelBatch::Labels() const
{
    int n = 0;
    for (const TLabelFile& f : files)
        n += f.labels;
    return n;
}

std::uint64_t TLabelBatch::Bytes() const
{
    std::uint64_t n = 0;
    for (const TLabelFile& f : files)
        n += f.bytes.size();
    return n;
}

bool IsLabelName(const std::string& name) { return EndsWith(name, ".zpl") || EndsWith(name, ".txt"); }

bool IsZipName(const std::string& name) { return EndsWith(name, ".zip"); }

bool LooksLikeZpl(const std::uint8_t* data, std::size_t size)
{
    std::size_t i = 0;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
        i = 3;
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n'))
        ++i;
    if (i < size && data[i] == '~')
        return true;
    return i + 3 <= size && data[i] == '^' && std::toupper(data[i + 1]) == 'X' && std::toupper(data[i + 2]) == 'A';
}

int CountLabels(const std::uint8_t* data, std::size_t size)
{
    auto command = [&](std::size_t i, char c) {
        return data[i] == '^' && std::toupper(data[i + 1]) == 'X' && std::toupper(data[i + 2]) == c;
    };
    int count = 0;
    bool open = false;
    for (std::size_t i = 0; i + 3 <= size; ++i) {
        if (!open && command(i, 'A')) {
            open = true;
            i += 2;
        } else if (open && command(i, 'Z')) {
            open = false;
            ++count;
            i += 2;
        }
    }
    return count;
}

bool ReadLabelBatch(const std::vector<std::string>& paths, TLabelBatch& batch, std::string& refusal)
{
    batch = {};
    refusal.clear();
    batch.sources = paths.size();
    if (!paths.empty())
        batch.firstName = NameOf(paths.front());
    for (const std::string& path : paths) {
        const std::filesystem::path p = velmora::platform::PathFromUtf8(path);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            batch.ignored.push_back(NameOf(path));
            continue;
        }
        if (IsZipName(path)) {
            if (!ReadZip(path, batch, refusal))
                return false;
            continue;
        }
        const std::uintmax_t size = std::filesystem::file_size(p, ec);
        if (!ec && !IsLabelName(path) && size > kMaxSniffedFile) {
            batch.ignored.push_back(NameOf(path));
            continue;
        }
        velmora::platform::ByteBuffer bytes;
        std::string err;
        switch (velmora::platform::ReadLabelFile(path, bytes, err)) {
        case velmora::platform::ReadResult::Error:
            refusal = "Erro ao ler arquivo: " + err;
            return false;
        case velmora::platform::ReadResult::Empty:
            batch.ignored.push_back(NameOf(path));
            continue;
        case velmora::platform::ReadResult::Ok:
            break;
        }
        if (IsLabelName(path) || LooksLikeZpl(bytes.data(), bytes.size()))
            batch.files.push_back(MakeLabel(NameOf(path), std::move(bytes)));
        else
            batch.ignored.push_back(NameOf(path));
        if (batch.Bytes() > velmora::package::kMaxArchiveBytes) {
            refusal = "Erro ao ler arquivo: etiquetas demais de uma vez (mais de "
                      + std::to_string(velmora::package::kMaxArchiveBytes >> 20) + " MiB)";
            return false;
        }
    }
    return true;
}

std::string IgnoredText(const TLabelBatch& batch)
{
    if (batch.ignored.empty())
        return "";
    // A status line, not a listing: an unrelated archive may hold thousands of names.
    constexpr std::size_t kNamed = 10;
    std::string names;
    for (std::size_t i = 0; i < batch.ignored.size() && i < kNamed; ++i)
        names += (i ? ", " : "") + batch.ignored[i];
    if (batch.ignored.size() > kNamed)
        names += ", ...";
    return std::to_string(batch.ignored.size()) + " arquivos ignorados (não são etiquetas ZPL): " + names;
}

std::string BatchReadyText(const TLabelBatch& batch)
{
    std::string text;
    if (!batch.files.empty())
        text = std::to_string(batch.Labels()) + " etiquetas em " + std::to_string(batch.files.size())
               + " arquivos prontas para imprimir (F7).";
    const std::string ignored = IgnoredText(batch);
    if (!ignored.empty())
        text += (text.empty() ? "" : " ") + ignored;
    return text;
}

std::string BatchFieldText(const TLabelBatch& batch)
{
    return batch.firstName + " (" + std::to_string(batch.sources) + (batch.sources == 1 ? " arquivo)" : " arquivos)");
}

} // namespace rotulana::form
