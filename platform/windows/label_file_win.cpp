// Label file reading on Windows: read access, share mode "read", open existing.
#include "label_file.h"
#include "win_error.h"

#include <windows.h>

namespace velmora::platform {

bool LabelFileExists(const std::string& path)
{
    DWORD attrs = GetFileAttributesW(Utf8ToWide(path).c_str());
    return !path.empty() && attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

ReadResult ReadLabelFile(const std::string& path, ByteBuffer& buffer, std::string& err)
{
    err.clear();
    buffer.clear();
    HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        err = "Unable to open file \"" + path + "\": " + SystemErrorText(GetLastError());
        return ReadResult::Error;
    }
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{file};

    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        err = SystemErrorText(GetLastError());
        return ReadResult::Error;
    }
    if (size.QuadPart == 0)
        return ReadResult::Empty;
    if (size.QuadPart > kMaxLabelFileSize) {
        err = "File of " + std::to_string(size.QuadPart) + " bytes is too large: the limit is "
              + std::to_string(kMaxLabelFileSize) + " bytes";
        return ReadResult::Error;
    }
    try {
        buffer.resize(static_cast<std::size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
        err = "Out of memory";
        return ReadResult::Error;
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data() + done, static_cast<DWORD>(buffer.size() - done), &got,
                      nullptr)) {
            err = SystemErrorText(GetLastError());
            buffer.clear();
            return ReadResult::Error;
        }
        if (got == 0) {
            err = "Read past end of file: " + std::to_string(done) + " of "
                  + std::to_string(buffer.size()) + " bytes read";
            buffer.clear();
            return ReadResult::Error;
        }
        done += got;
    }
    return ReadResult::Ok;
}

} // namespace velmora::platform
