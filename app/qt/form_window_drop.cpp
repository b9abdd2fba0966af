// Files dropped on the Qt window, and the watched folder's notifications: both handed to the
// form as they come.
#include "app/qt/form_window.h"

#include <QDropEvent>
#include <QFileSystemWatcher>
#include <QMimeData>
#include <QUrl>

namespace rotulana::qt {

bool TFormMainWindow::HandleDrag(QObject* watched, QEvent* event)
{
    // Seen through the application's filter, whichever control is under the pointer: the
    // file field, an edit of its own, would otherwise take a file's URL as text.
    auto* target = qobject_cast<QWidget*>(watched);
    if (!target || target->window() != this)
        return false;
    auto* drop = static_cast<QDropEvent*>(event); // enter and move events are drop events too
    std::vector<std::string> paths;
    for (const QUrl& url : drop->mimeData()->urls())
        if (url.isLocalFile())
            paths.push_back(url.toLocalFile().toStdString());
    if (paths.empty())
        return false;
    drop->setDropAction(Qt::CopyAction);
    drop->accept();
    if (event->type() == QEvent::Drop)
        m_form.FilesDropped(paths);
    return true;
}

void TFormMainWindow::WatchFolder(const std::string& path)
{
    if (!m_folderWatcher) {
        m_folderWatcher = new QFileSystemWatcher(this);
        connect(m_folderWatcher, &QFileSystemWatcher::directoryChanged, this,
                [this] { m_form.WatchedFolderChanged(); });
    }
    // A folder that went away and came back is a new one to the system: watched anew.
    if (!m_folderWatcher->directories().isEmpty())
        m_folderWatcher->removePaths(m_folderWatcher->directories());
    m_folderWatcher->addPath(QString::fromStdString(path));
}

} // namespace rotulana::qt
