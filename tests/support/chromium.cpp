// Chromium's --remote-debugging-pipe: JSON messages ending in a NUL byte, commands on its
// fd 3, answers and events on its fd 4.
#include "tests/support/chromium.h"

#include "tests/support/api_process.h"

#include <openssl/evp.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmora::testsupport {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

HeadlessChromium::HeadlessChromium()
{
    char tmpl[] = "/tmp/velmora-chromium.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        m_error = "no profile folder";
        return;
    }
    m_profile = tmpl;
    const char* env = std::getenv("CHROMIUM");
    const std::string binary = env && *env ? env : "/usr/bin/chromium";
    if (::access(binary.c_str(), X_OK) != 0) {
        m_error = "chromium not found at " + binary;
        return;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        m_error = "pipe";
        return;
    }
    const std::string log = m_profile + "/chromium.log";
    m_pid = ::fork();
    if (m_pid == 0) {
        // Out of the way of 3 and 4 first: a pipe's own number may be one of them.
        const int r = ::fcntl(in[0], F_DUPFD, 10), w = ::fcntl(out[1], F_DUPFD, 10);
        ::dup2(r, 3);
        ::dup2(w, 4);
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        const std::string profile = "--user-data-dir=" + m_profile;
        std::vector<const char*> argv{binary.c_str(), "--headless=new", "--no-sandbox", "--disable-gpu",
                                      "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                                      "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync", "--remote-debugging-pipe", "--ignore-certificate-errors",
                                      "--window-size=1280,1800", profile.c_str(), "about:blank", nullptr};
        ::execv(binary.c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_to = in[1];
    m_from = out[0];
    // The first answer shows the browser is up.
    const Json version = Call("Browser.getVersion", Json::object());
    if (version.is_null() && m_error.empty())
        m_error = "no answer from chromium";
}

HeadlessChromium::~HeadlessChromium()
{
    StopProcess(m_pid);
    if (m_to >= 0)
        ::close(m_to);
    if (m_from >= 0)
        ::close(m_from);
    std::error_code ignored;
    if (!m_profile.empty())
        fs::remove_all(m_profile, ignored);
}

bool HeadlessChromium::ReadMessage(Json& out, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto nul = m_pending.find('\0');
        if (nul != std::string::npos) {
            out = Json::parse(m_pending.substr(0, nul), nullptr, false);
            m_pending.erase(0, nul + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{m_from, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char buf[65536];
        const ssize_t n = ::read(m_from, buf, sizeof buf);
        if (n <= 0)
            return false;
        m_pending.append(buf, static_cast<std::size_t>(n));
    }
}

Json HeadlessChromium::Call(const std::string& method, const Json& params, const std::string& session)
{
    if (m_to < 0)
        return nullptr;
    const int id = ++m_nextId;
    Json message{{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty())
        message["sessionId"] = session;
    const std::string text = message.dump() + '\0';
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(m_to, text.data() + done, text.size() - done);
        if (n <= 0) {
            m_error = "write to chromium failed";
            return nullptr;
        }
        done += static_cast<std::size_t>(n);
    }
    Json reply;
    while (ReadMessage(reply, std::chrono::seconds(30))) {
        if (reply.is_object() && reply.value("id", -1) == id) {
            if (reply.contains("error")) {
                m_error = method + ": " + reply["error"].dump();
                return nullptr;
            }
            return reply.value("result", Json::object());
        }
        m_events.push_back(std::move(reply));
    }
    m_error = method + ": no answer";
    return nullptr;
}

bool HeadlessChromium::WaitForEvent(const std::string& method, const std::string& session,
                                    std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        for (auto it = m_events.begin(); it != m_events.end(); ++it)
            if (it->value("method", "") == method && it->value("sessionId", "") == session) {
                m_events.erase(it);
                return true;
            }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        Json event;
        if (left.count() <= 0 || !ReadMessage(event, left))
            return false;
        m_events.push_back(std::move(event));
    }
}

std::string HeadlessChromium::NewTab()
{
    const Json context = Call("Target.createBrowserContext", Json::object());
    if (context.is_null())
        return "";
    const Json target = Call("Target.createTarget", {{"url", "about:blank"},
                                                     {"browserContextId", context.value("browserContextId", "")}});
    if (target.is_null())
        return "";
    const Json attached = Call("Target.attachToTarget", {{"targetId", target.value("targetId", "")}, {"flatten", true}});
    if (attached.is_null())
        return "";
    const std::string session = attached.value("sessionId", "");
    if (Call("Page.enable", Json::object(), session).is_null()
        || Call("Network.enable", Json::object(), session).is_null())
        return "";
    return session;
}

bool HeadlessChromium::Navigate(const std::string& tab, const std::string& url)
{
    m_events.clear();
    const Json r = Call("Page.navigate", {{"url", url}}, tab);
    if (r.is_null())
        return false;
    if (r.contains("errorText")) {
        m_error = "navigate " + url + ": " + r["errorText"].get<std::string>();
        return false;
    }
    return WaitForLoad(tab);
}

bool HeadlessChromium::WaitForLoad(const std::string& tab)
{
    m_lastStatus = 0;
    if (!WaitForEvent("Page.loadEventFired", tab, std::chrono::seconds(20)))
        return false;
    for (const Json& e : m_events)
        if (e.value("method", "") == "Network.responseReceived" && e.value("sessionId", "") == tab
            && e["params"].value("type", "") == "Document")
            m_lastStatus = e["params"]["response"].value("status", 0);
    return true;
}

Json HeadlessChromium::Eval(const std::string& tab, const std::string& expression)
{
    const Json r = Call("Runtime.evaluate",
                        {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, tab);
    if (r.is_null() || r.contains("exceptionDetails")) {
        if (!r.is_null())
            m_error = "evaluate: " + r["exceptionDetails"].dump();
        return nullptr;
    }
    return r["result"].value("value", Json());
}

bool HeadlessChromium::EvalAndWaitForLoad(const std::string& tab, const std::string& expression)
{
    m_events.clear();
    if (Call("Runtime.evaluate", {{"expression", expression}}, tab).is_null())
        return false;
    return WaitForLoad(tab);
}

bool HeadlessChromium::Screenshot(const std::string& tab, const std::string& path)
{
    const Json r = Call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}}, tab);
    if (r.is_null() || !r.contains("data"))
        return false;
    const std::string b64 = r["data"].get<std::string>();
    std::string png(b64.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0)
        return false;
    std::size_t size = static_cast<std::size_t>(n);
    for (std::size_t i = b64.size(); i > 0 && b64[i - 1] == '=' && size > 0; --i)
        --size; // EVP_DecodeBlock counts the padding as zero bytes
    png.resize(size);
    std::ofstream out(path, std::ios::binary);
    out << png;
    return static_cast<bool>(out);
}

} // namespace velmora::testsupport
