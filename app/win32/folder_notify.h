// The watched folder's change notifications on Windows: ReadDirectoryChangesW on a thread of
// its own, which calls back on every change until it is destroyed or the folder goes away.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <thread>

namespace rotulana::win32 {

class TFolderNotify {
public:
    // changed runs on the notification thread.
    TFolderNotify(const std::string& folder, std::function<void()> changed);
    ~TFolderNotify();
    TFolderNotify(const TFolderNotify&) = delete;
    TFolderNotify& operator=(const TFolderNotify&) = delete;

private:
    void Run();

    HANDLE m_folder = INVALID_HANDLE_VALUE;
    HANDLE m_stop = nullptr;
    std::function<void()> m_changed;
    std::thread m_thread;
};

} // namespace rotulana::win32
