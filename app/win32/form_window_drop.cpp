// Files dropped on the Win32 window (WM_DROPFILES, after DragAcceptFiles), and the watched
// folder's notifications: both handed to the form as they come.
#include "app/win32/folder_notify.h"
#include "app/win32/form_window.h"

#include "platform/windows/win_error.h"

#include <shellapi.h>

namespace rotulana::win32 {

void TFormMainWindow::TakeDrop(HDROP drop)
{
    std::vector<std::string> paths;
    const UINT count = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < count; ++i) {
        const UINT length = DragQueryFileW(drop, i, nullptr, 0);
        std::wstring path(length + 1, L'\0');
        DragQueryFileW(drop, i, path.data(), length + 1);
        path.resize(length);
        paths.push_back(velmora::platform::WideToUtf8(path));
    }
    DragFinish(drop);
    if (!paths.empty())
        m_form.FilesDropped(paths);
}

void TFormMainWindow::WatchFolder(const std::string& path)
{
    // A folder that went away and came back is a new one to the system: watched anew.
    m_folderNotify.reset();
    m_folderNotify = std::make_unique<TFolderNotify>(path, [this] { m_form.WatchedFolderChanged(); });
}

} // namespace rotulana::win32
