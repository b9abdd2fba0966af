// The Windows setup program under Wine, driven from the Linux side: scripts/release.sh builds
// two releases, the first unsigned, the second signed with a test code-signing certificate
// and timestamped by a loopback timestamp server; the first is installed silently into a
// folder with a blank and "ção", its program starts and reads its settings; the second
// upgrades it and keeps them, its programs and uninstaller signed; the uninstaller leaves
// nothing; and the installed updater installs the release's package from a local
// velmora-api. Run by the Windows build's ctest.
#include "tests/support/https_server.h"
#include "updater/journal.h"
#include "tests/support/test_ca.h"
#include "tests/wine/wine_driver.h"
#include "package/package_rules.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>

using namespace velmora::testsupport;
namespace fs = std::filesystem;

namespace {

const std::string kProgramsList = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Rotulana";
const std::string kTitle = "\xF0\x9F\x93\xA9 Mensagens";
const std::string kWindowTitle = "Impressor de Etiquetas Zebra - Shopee";
// The vendor's values built into the setups; the tests give others on the command line.
const std::string kBuiltApi1 = "https://api1.example.com.br/v1", kBuiltKey1(64, '1');
const std::string kBuiltApi2 = "https://api2.example.com.br/v1", kBuiltKey2(64, '2');

std::string Prefix() { return Env("WINEPREFIX"); }

// "C:\A B\c" as separate words: Wine joins them with blanks and quotes none, which is the
// form the setup's /D= takes (last, unquoted).
std::vector<std::string> InstallFolderWords(const std::string& windowsPath)
{
    std::vector<std::string> words;
    std::istringstream in("/D=" + windowsPath);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// A value of a Windows program's version block ("FileVersion", "CompanyName", ...).
std::string VersionValue(const std::string& exe, const std::string& name)
{
    const std::string bytes = ReadAllOf(exe);
    std::string key;
    for (char c : name)
        key += std::string{c, '\0'};
    key += std::string(2, '\0');
    std::size_t at = bytes.find(key);
    if (at == std::string::npos)
        return "<none>";
    at += key.size();
    while (at + 1 < bytes.size() && bytes[at] == '\0' && bytes[at + 1] == '\0')
        at += 2;
    std::string text;
    for (; at + 1 < bytes.size() && (bytes[at] || bytes[at + 1]); at += 2)
        text += bytes[at];
    return text;
}

std::string FileVersion(const std::string& exe) { return VersionValue(exe, "FileVersion"); }

// A shortcut's target appears in it, and its flags say it names an icon.
bool ShortcutWithIcon(const std::string& lnk, const std::string& target)
{
    const std::string bytes = ReadAllOf(lnk);
    if (bytes.size() < 24)
        return false;
    std::uint32_t flags = 0;
    std::memcpy(&flags, bytes.data() + 20, 4);
    std::string wide;
    for (char c : target)
        wide += std::string{c, '\0'};
    return (flags & 0x40) != 0 && (bytes.find(target) != std::string::npos || bytes.find(wide) != std::string::npos);
}

// The setup's log beside the programs (UTF-16 with a BOM) as UTF-8 lines.
std::vector<std::string> SetupLog(const std::string& folder)
{
    const std::string bytes = ReadAllOf(folder + "rotulana-setup.log");
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
    if (units.starts_with(u"\xFEFF"))
        units.erase(0, 1);
    std::vector<std::string> lines{""};
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size())
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        std::string& line = lines.back();
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.emplace_back();
        } else if (c < 0x80) {
            line += static_cast<char>(c);
        } else if (c < 0x800) {
            line += static_cast<char>(0xC0 | c >> 6), line += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            line += static_cast<char>(0xE0 | c >> 12), line += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            line += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            line += static_cast<char>(0xF0 | c >> 18), line += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            line += static_cast<char>(0x80 | (c >> 6 & 0x3F)), line += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    lines.pop_back(); // after the last line end
    return lines;
}

// The lines with which the setup gives a folder outside Program Files the access list of
// Program Files (Wine's icacls does nothing: what is checked is that the setup ran it).
std::vector<std::string> AccessLines(const std::string& windowsFolder, const std::string& outcome)
{
    const std::string q = "\"" + windowsFolder;
    std::vector<std::string> lines{
        "Pasta fora de Arquivos de Programas: acesso como o de lá (administradores e SYSTEM alteram, usuários leem e "
        "executam).",
        q + "\" /setowner *S-1-5-32-544 /T /C /Q",
        q + "\" /reset /Q",
        q + "\" /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /Q",
        q + "\\*\" /reset /T /C /Q"};
    for (std::size_t i = 1; i < lines.size(); ++i)
        lines[i] = outcome == "0" ? "Acesso: icacls " + lines[i] : "ERRO acesso: icacls " + lines[i] + ": " + outcome;
    return lines;
}

// `osslsigncode verify` of a program against a CA (as trusted for code and for timestamps):
// true when it accepts the signature; what it said in said.
bool SignatureVerifies(const std::string& file, const std::string& caPem, std::string& said)
{
    return RunLinux({"osslsigncode", "verify", "-CAfile", caPem, "-TSA-CAfile", caPem, "-in", file}, "", true, said) == 0;
}

bool SignatureVerifies(const std::string& file, const std::string& caPem)
{
    std::string said;
    const bool ok = SignatureVerifies(file, caPem, said);
    if (!ok)
        std::cerr << file << ":\n" << said << "\n";
    return ok;
}

// The first line of text that starts with prefix, without it ("" when none does).
std::string LineAfter(const std::string& text, const std::string& prefix)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix))
            return line.substr(prefix.size());
    }
    return "";
}

// The signer's common name and the signature's description as `osslsigncode verify` prints
// them ("Subject: /O=.../CN=Velmora", "Text description: Rotulana").
std::string SignerName(const std::string& said)
{
    const std::size_t subject = said.find("Subject: ");
    const std::size_t end = said.find('\n', subject);
    const std::size_t cn = said.rfind("/CN=", end);
    if (subject == std::string::npos || cn == std::string::npos || cn < subject)
        return "<none>";
    return said.substr(cn + 4, std::min(said.find('/', cn + 4), end) - cn - 4);
}

std::string SignatureDescription(const std::string& said)
{
    const std::size_t at = said.find("Text description: ");
    return at == std::string::npos ? "<none>" : said.substr(at + 18, said.find('\n', at) - at - 18);
}

// An RFC 3161 timestamp server on a loopback port over plain HTTP, as most are: each
// request's body goes to `openssl ts -reply` with the test authority's settings, whose
// answer goes back.
class TimestampServer {
public:
    TimestampServer(std::string config, std::string dir) : m_config(std::move(config)), m_dir(std::move(dir)) {}
    ~TimestampServer()
    {
        if (m_fd >= 0) {
            ::shutdown(m_fd, SHUT_RDWR); // ends the accept below
            if (m_thread.joinable())
                m_thread.join();
            ::close(m_fd);
        }
    }
    TimestampServer(const TimestampServer&) = delete;
    TimestampServer& operator=(const TimestampServer&) = delete;

    bool Start()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return false;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/tsa"; }
    int Answered() const { return m_answered; }

private:
    void Serve()
    {
        for (int client; (client = ::accept(m_fd, nullptr, nullptr)) >= 0;) {
            Answer(client);
            ::close(client);
        }
    }

    void Answer(int client)
    {
        std::string in;
        char buf[4096];
        std::size_t headEnd = std::string::npos, length = 0;
        for (ssize_t n; headEnd == std::string::npos || in.size() < headEnd + length;) {
            if ((n = ::read(client, buf, sizeof buf)) <= 0)
                return;
            in.append(buf, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
                headEnd += 4;
                std::string head = in.substr(0, headEnd);
                for (char& c : head)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const std::size_t at = head.find("\r\ncontent-length:");
                if (at != std::string::npos)
                    length = std::stoul(head.substr(at + 17));
            }
        }
        const std::string query = m_dir + "/query.tsq", reply = m_dir + "/reply.tsr";
        std::ofstream(query, std::ios::binary) << in.substr(headEnd, length);
        fs::remove(reply);
        RunCommand({"openssl", "ts", "-reply", "-config", m_config, "-queryfile", query, "-out", reply});
        const std::string body = ReadAllOf(reply);
        std::string out = body.empty() ? "HTTP/1.1 500 Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                       : "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        for (std::size_t sent = 0; sent < out.size();) {
            const ssize_t n = ::write(client, out.data() + sent, out.size() - sent);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
        if (!body.empty())
            ++m_answered;
    }

    std::string m_config, m_dir;
    int m_fd = -1, m_port = 0;
    std::thread m_thread;
    std::atomic<int> m_answered{0};
};

class SetupTest : public ::testing::Test {
protected:
    struct Release {
        std::string setup, package, publish, output;
    };

    static void SetUpTestSuite()
    {
        if (Env("VELMORA_WINE_RUN").empty() || Env("VELMORA_RELEASE_SCRIPT").empty())
            return;
        ASSERT_EQ(TrustTestCaInPrefix(), 0);
        char tmpl[] = "/tmp/velmora setup ção.XXXXXX";
        work = ::mkdtemp(tmpl);
        const std::string api = Env("VELMORA_HOST_API");
        publicKey = RunCommand({api, "keygen", "--out", work + "/assinatura.pem"});
        ASSERT_FALSE(publicKey.empty());
        std::ofstream(work + "/velmora-update.pub") << publicKey << "\n";
        // The vendor's certificate stands in a test CA's, made now, with a timestamp
        // authority of the same CA behind a loopback timestamp server.
        certs = work + "/certificado";
        ASSERT_EQ(std::system(("'" + Env("VELMORA_SIGN_CERT_SCRIPT") + "' '" + certs + "' >/dev/null").c_str()), 0);
        timestamps = std::make_unique<TimestampServer>(certs + "/tsa.cnf", certs);
        ASSERT_TRUE(timestamps->Start());
        // The release command's signing tools go through wrappers that note their command
        // lines, where the certificate's password must never be.
        const std::string wrappers = work + "/ferramentas", path = Env("PATH");
        fs::create_directories(wrappers);
        for (const char* tool : {"osslsigncode", "openssl"}) {
            const std::string real = RunCommand({"sh", "-c", std::string("command -v ") + tool});
            ASSERT_FALSE(real.empty()) << tool;
            const std::string wrapper = wrappers + "/" + tool;
            std::ofstream(wrapper) << "#!/bin/sh\nprintf '%s\\n' \"" << tool << " $*\" >>'" << wrappers
                                   << "/commands.log'\nexec '" << real << "' \"$@\"\n";
            fs::permissions(wrapper, fs::perms::owner_all);
        }
        ::setenv("PATH", (wrappers + ":" + path).c_str(), 1);
        first = MakeRelease("1.0.0", kBuiltApi1, kBuiltKey1, false);
        second = MakeRelease("2.0.0", kBuiltApi2, kBuiltKey2, true);
        ::setenv("PATH", path.c_str(), 1);
        commandLines = ReadAllOf(wrappers + "/commands.log");
        releasesMade = fs::exists(first.setup) && fs::exists(second.setup) && fs::exists(second.package);
    }

    static void TearDownTestSuite()
    {
        timestamps.reset();
        if (!work.empty())
            fs::remove_all(work);
    }

    static Release MakeRelease(const std::string& version, const std::string& apiBase, const std::string& appKey, bool sign)
    {
        if (sign) {
            ::setenv("ROTULANA_SIGN_PFX", (certs + "/signer.p12").c_str(), 1);
            ::setenv("ROTULANA_SIGN_PASSWORD_FILE", (certs + "/signer.pass").c_str(), 1);
            ::setenv("ROTULANA_SIGN_TIMESTAMP_URL", timestamps->Url().c_str(), 1);
        } else {
            for (const char* name : {"ROTULANA_SIGN_PFX", "ROTULANA_SIGN_PASSWORD_FILE", "ROTULANA_SIGN_TIMESTAMP_URL"})
                ::unsetenv(name);
        }
        ::setenv("ROTULANA_SETUP_API_BASE", apiBase.c_str(), 1);
        ::setenv("ROTULANA_SETUP_APP_KEY", appKey.c_str(), 1);
        ::setenv("VELMORA_UPDATE_PUBLIC_KEY", (work + "/velmora-update.pub").c_str(), 1);
        ::setenv("VELMORA_SIGNING_KEY", (work + "/assinatura.pem").c_str(), 1);
        ::setenv("RELEASE_ARCH", Env("VELMORA_RELEASE_ARCH").c_str(), 1);
        ::setenv("RELEASE_BUILD_DIR", Env("VELMORA_RELEASE_BUILD").c_str(), 1);
        ::setenv("RELEASE_DIR", (work + "/release " + version).c_str(), 1);
        const std::string out = RunCommand({Env("VELMORA_RELEASE_SCRIPT"), version});
        Release r{work + "/release " + version + "/rotulana-setup-" + version + ".exe",
                  work + "/release " + version + "/rotulana-update-" + version + ".zip", "", out};
        r.publish = "velmora-api publish-update " + LineAfter(out, "velmora-api publish-update ");
        EXPECT_TRUE(fs::exists(r.setup)) << out;
        EXPECT_TRUE(fs::exists(r.package)) << out;
        EXPECT_NE(out.find("\nvelmora-api publish-update "), std::string::npos) << out;
        return r;
    }

    // The programs of a release's update package, each read as the service reads it to
    // publish, into a folder of their own. The release's package holds plain files at its
    // root, and the package rules accept its directory.
    static std::string UnpackedPackage(const Release& r, const std::string& name)
    {
        namespace package = velmora::package;
        const std::string dir = work + "/" + name + "/";
        fs::create_directories(dir);
        std::vector<package::ZipEntry> entries;
        std::string err;
        EXPECT_TRUE(package::ReadZipDirectory(r.package, entries, err)) << err;
        EXPECT_EQ(package::DirectoryRefusal(entries), "");
        for (const package::ZipEntry& e : entries) {
            std::ofstream out(dir + e.name, std::ios::binary);
            const package::MemberSink write = [&](const unsigned char* d, std::size_t n, std::string&) {
                return static_cast<bool>(out.write(reinterpret_cast<const char*>(d), static_cast<std::streamsize>(n)));
            };
            EXPECT_TRUE(package::ReadZipMember(r.package, e, false, write, err)) << err;
        }
        return dir;
    }

    void SetUp() override
    {
        if (Env("VELMORA_WINE_RUN").empty() || Env("VELMORA_RELEASE_SCRIPT").empty())
            GTEST_SKIP() << "run by the Windows build's ctest";
        ASSERT_TRUE(releasesMade) << "the release command made no setup programs (see above)";
    }

    void TearDown() override
    {
        if (program > 0) {
            ::kill(program, SIGTERM);
            Wait(program);
        }
    }

    // Runs a setup program or uninstaller; its exit code.
    static int RunSetup(const std::string& exe, std::vector<std::string> options)
    {
        options.insert(options.begin(), exe);
        return Wait(StartWine(options, "/"));
    }

    // The programs list entry as `reg query` prints it ("" when there is none).
    std::string ProgramsListEntry()
    {
        const std::string view = Env("VELMORA_RELEASE_ARCH") == "i686" ? "/reg:32" : "/reg:64";
        int code = -1;
        const std::string text = WineOutput({"reg", "query", kProgramsList, view}, "/", code);
        return code == 0 ? text : "";
    }

    bool Probe(const std::string& command, const std::string& title, const std::string& cwd)
    {
        return Wait(StartWine({Env("VELMORA_WIN_PROBE"), command, title}, cwd)) == 0;
    }

    // Closes the label program's window and waits for it to end.
    void CloseProgram(const std::string& cwd)
    {
        Probe("close", kWindowTitle, cwd);
        bool ended = false;
        EXPECT_TRUE(WaitFor([&] { return ended = ended || ::waitpid(program, nullptr, WNOHANG) == program; }));
        if (ended)
            program = -1;
    }

    inline static std::string work, publicKey, certs, commandLines;
    inline static std::unique_ptr<TimestampServer> timestamps;
    inline static Release first, second;
    inline static bool releasesMade = false;
    pid_t program = -1;
};

} // namespace

TEST_F(SetupTest, InstallUpgradeAndUninstallSilently)
{
    const std::string windowsFolder = "C:\\Program Files\\Rotulana Teste ção";
    const std::string folder = Prefix() + "/drive_c/Program Files/Rotulana Teste ção/";
    const std::string startMenu = Prefix() + "/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Rotulana.lnk";
    const std::string desktop = Prefix() + "/drive_c/users/Public/Desktop/Rotulana.lnk";
    const std::string key = std::string(32, 'a') + std::string(32, '0');
    TestHttpsServer server(TrustedTestCa().server, [](const HttpRequestRecord& r) {
        if (r.target.ends_with("/mensagens.php"))
            return HttpResponseSpec::Json("{\"ok\":true,\"mensagens\":[{\"id\":3,\"mensagem\":\"Instalado!\"}]}");
        return HttpResponseSpec::Json("{\"ok\":true}");
    });
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;

    // Silent install; the options replace the values built into the setup.
    std::vector<std::string> options{"/S", "/API=" + server.Url("/v1"), "/APPKEY=" + key};
    for (auto& w : InstallFolderWords(windowsFolder))
        options.push_back(w);
    ASSERT_EQ(RunSetup(first.setup, options), 0);
    for (const char* name : {"rotulana.exe", "VelmoraUpdater.exe", "velmora-update.pub", "rotulana.ini", "uninstall.exe"})
        EXPECT_TRUE(fs::exists(folder + name)) << name;
    std::string said;
    EXPECT_FALSE(SignatureVerifies(folder + "uninstall.exe", certs + "/ca.pem", said)) << "an unsigned release\n" << said;
    EXPECT_EQ(ReadAllOf(folder + "velmora-update.pub"), publicKey + "\n");
    EXPECT_EQ(FileVersion(folder + "rotulana.exe"), "1.0.0.0");
    EXPECT_EQ(FileVersion(folder + "VelmoraUpdater.exe"), "1.0.0.0");
    const std::string ini = ReadAllOf(folder + "rotulana.ini");
    EXPECT_EQ(ini, "[api]\r\nbase_url=" + server.Url("/v1") + "\r\napp_key=" + key + "\r\n");
    // Below Program Files the folder keeps the access list it inherits: nothing to note.
    EXPECT_EQ(SetupLog(folder), std::vector<std::string>{});
    EXPECT_TRUE(ShortcutWithIcon(startMenu, "rotulana.exe")) << startMenu;
    EXPECT_TRUE(ShortcutWithIcon(desktop, "rotulana.exe")) << desktop;
    const std::string entry = ProgramsListEntry();
    for (const std::string& line : std::vector<std::string>{"DisplayName    REG_SZ    Rotulana", "DisplayVersion    REG_SZ    1.0.0",
                                    "Publisher    REG_SZ    Velmora", "EstimatedSize    REG_DWORD    0x",
                                    // reg prints in the console's code page, which has no "ção"
                                    "UninstallString    REG_SZ    \"C:\\Program Files\\Rotulana Teste ",
                                    "\\uninstall.exe\"\r\n"})
        EXPECT_NE(entry.find(line), std::string::npos) << line << "\n" << entry;

    // The installed program starts, shows its window and reads its settings: it asks the
    // service in rotulana.ini, with the key in rotulana.ini, and shows the message.
    program = StartWine({folder + "rotulana.exe"}, folder);
    EXPECT_EQ(ProbeOutput("read", kTitle, folder), "- Instalado!\r\n");
    EXPECT_TRUE(Probe("ok", kTitle, folder));
    ASSERT_TRUE(WaitFor([&] {
        for (auto& r : server.Requests())
            if (r.target == "/v1/mensagem_lida.php")
                return r.Header("X-APP-KEY") == key;
        return false;
    }));
    // Files of a running program cannot be replaced: the setup says so and changes nothing.
    EXPECT_EQ(RunSetup(second.setup, {"/S"}), 2);
    EXPECT_EQ(FileVersion(folder + "rotulana.exe"), "1.0.0.0");
    CloseProgram(folder);

    // A newer setup over it, without options: to the same folder, the settings kept as
    // they were (not the values built into the new setup).
    ASSERT_EQ(RunSetup(second.setup, {"/S"}), 0);
    EXPECT_EQ(FileVersion(folder + "rotulana.exe"), "2.0.0.0");
    EXPECT_EQ(ReadAllOf(folder + "rotulana.ini"), ini);
    // The signed release's programs and the uninstaller it wrote are installed signed.
    for (const char* name : {"rotulana.exe", "VelmoraUpdater.exe", "uninstall.exe"})
        EXPECT_TRUE(SignatureVerifies(folder + name, certs + "/ca.pem")) << name;
    EXPECT_NE(ProgramsListEntry().find("DisplayVersion    REG_SZ    2.0.0"), std::string::npos);

    // New values given: the key changes, the address stays.
    const std::string newKey(64, 'c');
    ASSERT_EQ(RunSetup(second.setup, {"/S", "/APPKEY=" + newKey}), 0);
    const std::string updated = ReadAllOf(folder + "rotulana.ini");
    EXPECT_NE(updated.find("app_key=" + newKey), std::string::npos) << updated;
    EXPECT_NE(updated.find("base_url=" + server.Url("/v1")), std::string::npos) << updated;
    // An interactive run over it offers the installed values on its page, the key masked.
    const pid_t interactive = StartWine({second.setup}, "/");
    EXPECT_TRUE(Probe("next", "Instalação do Rotulana 2.0.0", "/"));
    std::string fields = ProbeOutput("fields", "Instalação do Rotulana 2.0.0", "/");
    std::erase(fields, '\r'); // the probe's console writes line ends as CR LF
    EXPECT_NE(fields.find("text|" + server.Url("/v1") + "\n"), std::string::npos) << fields;
    EXPECT_NE(fields.find("password|" + newKey + "\n"), std::string::npos) << fields;
    ::kill(interactive, SIGKILL);
    Wait(interactive);
    EXPECT_EQ(ReadAllOf(folder + "rotulana.ini"), updated);

    // Values the program could not use are refused, and nothing changes.
    for (const std::string& bad : std::vector<std::string>{"/APPKEY=" + std::string(63, 'c'), "/APPKEY=" + std::string(64, 'C'),
                                   "/API=http://inseguro.example/v1", "/API=https://exemplo-ção.com.br/v1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(RunSetup(second.setup, {"/S", bad}), 2);
        EXPECT_EQ(ReadAllOf(folder + "rotulana.ini"), updated);
    }

    // What the programs leave beside themselves goes with them.
    for (const char* name : {"velmoraupdater.log", "velmora-update.atual", "velmora-update.falhas",
                             "velmora-update.trava", "velmora-update.registro", "velmora-update.registro.novo", "rotulana.exe.velmora-old-1",
                             "VelmoraUpdater.exe.velmora-old-2", "VelmoraUpdater.exe.velmora-descartado-1"})
        std::ofstream(folder + name) << "x";
    ASSERT_EQ(RunSetup(folder + "uninstall.exe", {"/S"}), 0);
    // The uninstaller works from a copy of itself, which ends later.
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(folder); }, 30000));
    if (fs::exists(folder))
        for (auto& e : fs::directory_iterator(folder))
            ADD_FAILURE() << "left behind: " << e.path();
    EXPECT_FALSE(fs::exists(startMenu));
    EXPECT_FALSE(fs::exists(desktop));
    EXPECT_TRUE(WaitFor([&] { return ProgramsListEntry().empty(); }, 10000));
}

// The release made with the certificate: its setup and its package's programs carry SHA-256
// signatures the test CA accepts, timestamped, naming the company and the product of the
// version blocks; one changed byte breaks them, and another CA accepts none. The release
// made without one says so on its last lines, and nothing in it verifies.
TEST_F(SetupTest, ReleasesSignedWithTheVendorsCertificateOnly)
{
    const std::string ca = certs + "/ca.pem";
    std::string said;

    std::vector<std::string> lines;
    std::istringstream out(first.output);
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.end()[-2].rfind("UNSIGNED: ", 0), 0u) << first.output;
    EXPECT_EQ(lines.back().rfind("UNSIGNED: ", 0), 0u) << first.output;
    EXPECT_EQ(LineAfter(first.output, "signed:"), "") << first.output;
    const std::string unsignedPackage = UnpackedPackage(first, "pacote 1.0.0");
    for (const std::string& file :
         {first.setup, unsignedPackage + "rotulana.exe", unsignedPackage + "VelmoraUpdater.exe"})
        EXPECT_FALSE(SignatureVerifies(file, ca, said)) << file << "\n" << said;

    EXPECT_EQ(second.output.find("UNSIGNED"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.substr(second.output.rfind('\n') + 1), second.publish);
    EXPECT_EQ(LineAfter(second.output, "signed:  "),
              "rotulana.exe, VelmoraUpdater.exe, the uninstaller and the setup, by Velmora (SHA-256, timestamp from " +
                  timestamps->Url() + ")");
    const std::string password = ReadAllOf(certs + "/signer.pass").substr(0, 16);
    EXPECT_EQ(second.output.find(password), std::string::npos);
    // Both programs, the uninstaller inside the setup, and the setup: each signed once, with
    // SHA-256 and the timestamp server, the password read from its file.
    EXPECT_EQ(timestamps->Answered(), 4);
    EXPECT_EQ(commandLines.find(password), std::string::npos) << commandLines;
    std::vector<std::string> signedNames;
    std::istringstream calls(commandLines);
    for (std::string line; std::getline(calls, line);) {
        if (!line.starts_with("osslsigncode sign "))
            continue;
        EXPECT_NE(line.find(" -readpass " + certs + "/signer.pass "), std::string::npos) << line;
        EXPECT_NE(line.find(" -h sha256 "), std::string::npos) << line;
        EXPECT_NE(line.find(" -ts " + timestamps->Url() + " "), std::string::npos) << line;
        signedNames.push_back(fs::path(line.substr(line.find(" -in ") + 5, line.find(" -out ") - line.find(" -in ") - 5))
                                  .filename()
                                  .string());
    }
    ASSERT_EQ(signedNames.size(), 4u) << commandLines;
    EXPECT_EQ(signedNames[0], "rotulana.exe");
    EXPECT_EQ(signedNames[1], "VelmoraUpdater.exe");
    EXPECT_EQ(signedNames[3], "rotulana-setup-2.0.0.exe");

    const std::string package = UnpackedPackage(second, "pacote 2.0.0");
    const struct {
        std::string file;
        bool versionBlockNames; // the label program's version block holds only its version
    } signedPrograms[] = {{second.setup, true}, {package + "rotulana.exe", false}, {package + "VelmoraUpdater.exe", true}};
    for (const auto& p : signedPrograms) {
        SCOPED_TRACE(p.file);
        ASSERT_TRUE(SignatureVerifies(p.file, ca, said)) << said;
        EXPECT_NE(said.find("Message digest algorithm  : SHA256"), std::string::npos) << said;
        EXPECT_NE(said.find("Timestamp Server Signature verification: ok"), std::string::npos) << said;
        EXPECT_EQ(SignerName(said), "Velmora") << said;
        EXPECT_EQ(SignatureDescription(said), "Rotulana") << said;
        if (p.versionBlockNames) {
            EXPECT_EQ(VersionValue(p.file, "CompanyName"), SignerName(said));
            EXPECT_EQ(VersionValue(p.file, "ProductName"), SignatureDescription(said));
        }

        std::string bytes = ReadAllOf(p.file);
        const std::string changed = work + "/alterado.exe";
        bytes[bytes.size() / 2] ^= 0x20;
        std::ofstream(changed, std::ios::binary) << bytes;
        EXPECT_FALSE(SignatureVerifies(changed, ca, said)) << "one byte changed\n" << said;
    }

    ASSERT_EQ(std::system(("'" + Env("VELMORA_SIGN_CERT_SCRIPT") + "' '" + work + "/outra' >/dev/null").c_str()), 0);
    EXPECT_FALSE(SignatureVerifies(second.setup, work + "/outra/ca.pem", said)) << "another CA\n" << said;
}

// The update package of the release command, published with the printed command, is
// installed by the updater that the setup installed, handed over by the installed program.
TEST_F(SetupTest, ReleasePackageInstalledByTheInstalledUpdater)
{
    const std::string api = Env("VELMORA_HOST_API"), db = work + "/api.db";
    const std::string windowsFolder = "C:\\Rotulana Atualização";
    const std::string folder = Prefix() + "/drive_c/Rotulana Atualização/";
    RunCommand({api, "init", "--db", db});
    const std::string key = RunCommand({api, "add-product", "--db", db, "--tipo", "ETQ_ROTULANA"});
    ASSERT_EQ(key.size(), 64u) << key;
    // The printed command, as the vendor would paste it.
    const std::string path = fs::path(api).parent_path().string() + ":" + Env("PATH");
    ASSERT_EQ(RunCommand({"env", "PATH=" + path, "VELMORA_API_DB=" + db, "bash", "-c", second.publish}, work), "1")
        << second.publish;

    const ApiServiceProcess service(api, db, 28000 + static_cast<int>(::getpid() % 2000), work + "/service.log");
    ASSERT_TRUE(service.Ready()) << service.Log();
    const std::string base = service.Base();

    std::vector<std::string> options{"/S", "/API=" + base, "/APPKEY=" + key};
    for (auto& w : InstallFolderWords(windowsFolder))
        options.push_back(w);
    ASSERT_EQ(RunSetup(first.setup, options), 0);
    ASSERT_EQ(FileVersion(folder + "rotulana.exe"), "1.0.0.0");
    EXPECT_EQ(SetupLog(folder), AccessLines(windowsFolder, "0"));

    program = StartWine({folder + "rotulana.exe"}, folder);
    EXPECT_EQ(ProbeOutput("read", kTitle, folder), "Nova versão 2.0.0 do Rotulana: o programa vai reiniciar.");
    ASSERT_TRUE(Probe("ok", kTitle, folder));
    bool ended = false;
    EXPECT_TRUE(WaitFor([&] { return ended = ended || ::waitpid(program, nullptr, WNOHANG) == program; }));
    if (ended)
        program = -1;
    const std::string log = folder + "velmoraupdater.log";
    ASSERT_TRUE(WaitFor([&] { return ReadAllOf(log).find("Finalizado com sucesso.") != std::string::npos; }, 90000))
        << ReadAllOf(log);
    EXPECT_NE(ReadAllOf(log).find("Assinatura OK."), std::string::npos) << ReadAllOf(log);
    EXPECT_EQ(FileVersion(folder + "rotulana.exe"), "2.0.0.0");
    EXPECT_TRUE(WaitFor([&] { return FileVersion(folder + "VelmoraUpdater.exe") == "2.0.0.0"; }));
    // The signed package's programs, as the updater installed them.
    for (const char* name : {"rotulana.exe", "VelmoraUpdater.exe"})
        EXPECT_TRUE(SignatureVerifies(folder + name, certs + "/ca.pem")) << name;
    EXPECT_TRUE(WaitFor([&] { return service.Log().find("/atualizacao_marcar.php") != std::string::npos; }));

    // The relaunched program is closed; the uninstaller refuses to run while it is still
    // ending, so it is tried until it can.
    EXPECT_TRUE(Probe("close", kWindowTitle, folder));
    EXPECT_TRUE(WaitFor(
        [&] {
            RunSetup(folder + "uninstall.exe", {"/S"});
            return WaitFor([&] { return !fs::exists(folder); }, 5000);
        },
        60000));
}

// An installation the updater left under way would be undone by its next run, over the
// programs the setup installs: the setup removes its record and the backups of the files it
// installs, and says so. A finished record is left for the updater to complete. And the
// access list's outcome is noted when icacls cannot run.
TEST_F(SetupTest, AnUnfinishedUpdateGoesBeforeTheSetupInstalls)
{
    const std::string windowsFolder = "C:\\Rotulana Registro ção";
    const std::string folder = Prefix() + "/drive_c/Rotulana Registro ção/";
    std::vector<std::string> options{"/S"};
    for (auto& w : InstallFolderWords(windowsFolder))
        options.push_back(w);
    ASSERT_EQ(RunSetup(first.setup, options), 0);
    fs::remove(folder + "rotulana-setup.log");

    const std::string removed =
        "Atualização inacabada removida: velmora-update.registro e as cópias de segurança dos programas (*.velmora-old-*).";
    const struct {
        bool committed;
        bool removes;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.committed ? "concluido" : "instalando");
        velmora::updater::InstallJournal record;
        record.updateId = 7;
        record.committed = c.committed;
        record.files = {{"rotulana.exe", "rotulana.exe.velmora-old-7", false},
                        {"VelmoraUpdater.exe", "VelmoraUpdater.exe.velmora-old-7.2", false}};
        record.discarded = {"VelmoraUpdater.exe.velmora-descartado-6"};
        std::ofstream(folder + "velmora-update.registro") << velmora::updater::JournalText(record);
        fs::copy_file(folder + "rotulana.exe", folder + "rotulana.exe.velmora-old-7", fs::copy_options::overwrite_existing);
        std::ofstream(folder + "VelmoraUpdater.exe.velmora-old-7.2") << "velho";
        std::ofstream(folder + "VelmoraUpdater.exe.velmora-descartado-6") << "posto de lado";
        std::ofstream(folder + "notas.txt.velmora-old-7") << "do vendedor";

        ASSERT_EQ(RunSetup(second.setup, {"/S"}), 0);
        EXPECT_EQ(FileVersion(folder + "rotulana.exe"), "2.0.0.0");
        EXPECT_EQ(FileVersion(folder + "VelmoraUpdater.exe"), "2.0.0.0");
        for (const char* name : {"velmora-update.registro", "rotulana.exe.velmora-old-7", "VelmoraUpdater.exe.velmora-old-7.2",
                                 "VelmoraUpdater.exe.velmora-descartado-6"})
            EXPECT_EQ(fs::exists(folder + name), !c.removes) << name;
        EXPECT_EQ(ReadAllOf(folder + "notas.txt.velmora-old-7"), "do vendedor") << "not a backup of the setup's files";
        std::vector<std::string> expected = AccessLines(windowsFolder, "0");
        if (c.removes)
            expected.push_back(removed);
        EXPECT_EQ(SetupLog(folder), expected);
        fs::remove(folder + "rotulana-setup.log");
    }

    // Without icacls the failure is noted, and the programs are still installed.
    // (a 32-bit setup on 64-bit Windows finds it in syswow64)
    std::vector<std::string> hidden;
    for (const char* dir : {"system32", "syswow64"}) {
        const std::string icacls = Prefix() + "/drive_c/windows/" + dir + "/icacls.exe";
        if (fs::exists(icacls)) {
            fs::rename(icacls, icacls + ".oculto");
            hidden.push_back(icacls);
        }
    }
    ASSERT_FALSE(hidden.empty());
    const int code = RunSetup(second.setup, {"/S"});
    for (const std::string& icacls : hidden)
        fs::rename(icacls + ".oculto", icacls);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(SetupLog(folder), AccessLines(windowsFolder, "error"));

    ASSERT_EQ(RunSetup(folder + "uninstall.exe", {"/S"}), 0);
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(folder + "uninstall.exe"); }, 30000));
    fs::remove_all(folder);
}
