// ReadDirectoryChangesW, overlapped, so that the window's end can stop the wait at once.
#include "app/win32/folder_notify.h"

#include "platform/windows/win_error.h"

namespace rotulana::win32 {

TFolderNotify::TFolderNotify(const std::string& folder, std::function<void()> changed) : m_changed(std::move(changed))
{
    m_folder = CreateFileW(velmora::platform::Utf8ToWide(folder).c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Without a handle the form's own looks still find what arrives, a little later.
    if (m_folder != INVALID_HANDLE_VALUE && m_stop)
        m_thread = std::thread([this] { Run(); });
}

TFolderNotify::~TFolderNotify()
{
    if (m_stop)
        SetEvent(m_stop);
    if (m_thread.joinable())
        m_thread.join();
    if (m_folder != INVALID_HANDLE_VALUE)
        CloseHandle(m_folder);
    if (m_stop)
        CloseHandle(m_stop);
}

void TFolderNotify::Run()
{
    alignas(DWORD) char buffer[16384];
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent)
        return;
    const DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
    for (;;) {
        ResetEvent(ov.hEvent);
        if (!ReadDirectoryChangesW(m_folder, buffer, sizeof buffer, FALSE, filter, nullptr, &ov, nullptr))
            break; // the folder went away: the form looks for it again by itself
        HANDLE waits[2] = {ov.hEvent, m_stop};
        const DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (which != WAIT_OBJECT_0) {
            CancelIo(m_folder);
            DWORD ignored = 0;
            GetOverlappedResult(m_folder, &ov, &ignored, TRUE);
            break;
        }
        DWORD got = 0;
        if (!GetOverlappedResult(m_folder, &ov, &got, FALSE))
            break;
        // got 0: more changes than the buffer held; a look finds them all the same.
        m_changed();
    }
    CloseHandle(ov.hEvent);
}

} // namespace rotulana::win32
