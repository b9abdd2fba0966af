// Headless Chromium driven over the DevTools protocol on a pipe (no port, no network):
// open pages in separate cookie jars, run expressions in them, take screenshots.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora::testsupport {

class HeadlessChromium {
public:
    // Starts Debian's chromium (CHROMIUM overrides the path); certificate errors are
    // ignored, so a test server's own certificate does.
    HeadlessChromium();
    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium&) = delete;

    bool Started() const { return m_pid > 0 && m_error.empty(); }
    const std::string& Error() const { return m_error; }

    // A new tab in a cookie jar of its own; returns its session id ("" on failure).
    std::string NewTab();
    // Navigates and waits until the page (after redirects) has loaded.
    bool Navigate(const std::string& tab, const std::string& url);
    // The HTTP status of the page last loaded by Navigate or EvalAndWaitForLoad (0: none seen).
    int LastStatus() const { return m_lastStatus; }
    // The value of a JavaScript expression (promises awaited); null on failure.
    nlohmann::json Eval(const std::string& tab, const std::string& expression);
    // Runs an expression that starts a navigation (a click on a form's button) and waits
    // for the new page to load.
    bool EvalAndWaitForLoad(const std::string& tab, const std::string& expression);
    // A PNG of the whole page.
    bool Screenshot(const std::string& tab, const std::string& path);

private:
    nlohmann::json Call(const std::string& method, const nlohmann::json& params, const std::string& session = "");
    bool WaitForEvent(const std::string& method, const std::string& session, std::chrono::milliseconds limit);
    bool ReadMessage(nlohmann::json& out, std::chrono::milliseconds limit);
    bool WaitForLoad(const std::string& tab);

    pid_t m_pid = -1;
    int m_to = -1, m_from = -1; // its fd 3 (commands in) and fd 4 (answers out)
    std::string m_profile, m_error, m_pending;
    int m_nextId = 0, m_lastStatus = 0;
    std::vector<nlohmann::json> m_events;
};

} // namespace velmora::testsupport
