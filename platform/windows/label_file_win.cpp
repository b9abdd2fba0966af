// Label file reading on Windows: read access, share mode "read", open existing; the rest
// is label_file.cpp's.
#include "platform/label_file.h"

#include "platform/windows/win_error.h"
#include "platform/windows/win_handles.h"

#include <windows.h>

namespace velmora::platform {

ReadResult ReadLabelFile(const std::string& path, ByteBuffer& buffer, std::string& err)
{
    err.clear();
    buffer.clear();
    ScopedFileHandle file(CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        err = LabelOpenError(path, SystemErrorText(GetLastError()));
        return ReadResult::Error;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) {
        err = SystemErrorText(GetLastError());
        return ReadResult::Error;
    }
    const ReadSome read = [&](std::uint8_t* data, std::size_t wanted, std::string& readErr) -> std::int64_t {
        DWORD got = 0;
        if (!ReadFile(file.get(), data, static_cast<DWORD>(wanted), &got, nullptr)) {
            readErr = SystemErrorText(GetLastError());
            return -1;
        }
        return got;
    };
    return ReadSizedLabel(size.QuadPart, read, buffer, err);
}

} // namespace velmora::platform
