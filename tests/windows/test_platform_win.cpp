// The Windows seams on the real system calls: renames, starting programs, the volume
// serial, executables in use, the clock, the temporary folder, label files.
#include "platform/file_ops.h"
#include "platform/windows/private_folder_win.h"
#include "service/identity.h"
#include "platform/label_file.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "platform/volume_serial.h"
#include "tests/windows/win_test_util.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

using namespace velmora::platform;
using namespace velmora::wintest;

namespace {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The child's record: its executable, its working folder, its command line.
std::vector<std::string> WaitForChild(const std::string& dir)
{
    if (!WaitFor([&] { return fs::exists(P(dir + "started.txt")); }))
        return {};
    return Lines(ReadAll(dir + "started.txt"));
}

std::string TrimSlash(std::string path)
{
    if (path.size() > 3 && path.back() == '\\')
        path.pop_back();
    return path;
}

} // namespace

TEST(RenameNoReplace, NeverReplacesAndKeepsBothFiles)
{
    const std::string dir = FreshFolder("rename");
    WriteAll(dir + "rotulana.exe", "novo");
    WriteAll(dir + "rotulana.exe.__locktest", "outro");
    EXPECT_FALSE(RenameNoReplace(dir + "rotulana.exe", dir + "rotulana.exe.__locktest"));
    EXPECT_EQ(ReadAll(dir + "rotulana.exe"), "novo");
    EXPECT_EQ(ReadAll(dir + "rotulana.exe.__locktest"), "outro");

    EXPECT_TRUE(RenameNoReplace(dir + "rotulana.exe", dir + "etiqueta ção.exe"));
    EXPECT_FALSE(fs::exists(P(dir + "rotulana.exe")));
    EXPECT_EQ(ReadAll(dir + "etiqueta ção.exe"), "novo");
    EXPECT_FALSE(RenameNoReplace(dir + "nada.exe", dir + "outro.exe"));
    fs::remove_all(P(dir));
}

TEST(StartDetached, QuotedPathWithBlanksAndItsWorkingFolder)
{
    const std::string dir = FreshFolder("start");
    const std::string exe = CopyTestChild(dir, "Rotulana Etiquetas.exe");
    std::string err = "old", note;
    ASSERT_TRUE(StartDetached(exe, dir, err, note)) << err;
    if (!note.empty())
        std::printf("started with the caller's rights: %s\n", note.c_str());
    const auto record = WaitForChild(dir);
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[0], exe);
    EXPECT_EQ(TrimSlash(record[1]), TrimSlash(dir));
    EXPECT_EQ(record[2], "\"" + exe + "\"");

    EXPECT_FALSE(StartDetached(dir + "nao existe.exe", dir, err, note));
    EXPECT_EQ(err, SystemErrorText(ERROR_FILE_NOT_FOUND));
    RemoveWhenFree(dir);
}

// The command text the shell receives, written out: every value in double quotes but the number.
TEST(StartElevated, ShellStartWithQuotedValues)
{
    const std::string dir = FreshFolder("runas");
    const std::string exe = CopyTestChild(dir, "Velmora Updater.exe");
    std::string err = "old";
    EXPECT_TRUE(StartElevated(exe, {"--url=https://localhost/a b.zip", "--tipo=ETQ_ROTULANA", "--codigo=", {"--update_id=7", true}},
                              dir, err))
        << err;
    EXPECT_EQ(err, "");
    const auto record = WaitForChild(dir);
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[0], exe);
    EXPECT_EQ(TrimSlash(record[1]), TrimSlash(dir));
    const std::string text = "--url=\"https://localhost/a b.zip\" --tipo=\"ETQ_ROTULANA\" --codigo=\"\" --update_id=7";
    EXPECT_TRUE(record[2].ends_with(" " + text)) << record[2];

    // A double quote would end its value early: refused before the shell is asked.
    EXPECT_FALSE(StartElevated(exe, {"--url=https://x/a\" --api=\"https://outro"}, dir, err));
    EXPECT_EQ(err, "aspas no argumento --url");
    EXPECT_FALSE(StartElevated(dir + "nao existe.exe", {}, dir, err));
    EXPECT_EQ(err, "2") << "the shell's own code (SE_ERR_FNF)";
    RemoveWhenFree(dir);
}

TEST(ExecutableInUse, WhileTheProgramRunsOnly)
{
    const std::string dir = FreshFolder("inuse");
    const std::string exe = CopyTestChild(dir, "rotulana.exe");
    EXPECT_FALSE(ExecutableInUse(exe));
    EXPECT_FALSE(ExecutableInUse(dir + "nada.exe"));

    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(StartHolding(exe, dir, 1500, pi));
    EXPECT_TRUE(ExecutableInUse(exe));
    // Windows lets a running program be renamed: that alone cannot tell it has ended.
    EXPECT_TRUE(RenameNoReplace(exe, exe + ".__locktest"));
    EXPECT_TRUE(RenameNoReplace(exe + ".__locktest", exe));
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_TRUE(WaitFor([&] { return !ExecutableInUse(exe); }));
    fs::remove_all(P(dir));
}

TEST(VolumeSerial, ReadsTheSystemDrive)
{
    if (!RunningUnderWine()) {
        std::uint32_t serial = 0;
        EXPECT_TRUE(GetSystemVolumeSerial(serial));
        return;
    }
    // Wine reads drive C:'s serial from a file at its root, which the prefix set-up wrote.
    const char* expected = std::getenv("VELMORA_WINE_VOLUME_SERIAL");
    ASSERT_TRUE(expected && *expected);
    std::uint32_t serial = 0;
    EXPECT_TRUE(GetSystemVolumeSerial(serial));
    EXPECT_EQ(serial, std::stoul(expected, nullptr, 16));
}

TEST(Clock, TickCountMovesForward)
{
    const std::uint64_t first = TickCount64();
    Sleep(200);
    const std::uint64_t second = TickCount64();
    // Milliseconds, at the system's coarse tick.
    EXPECT_GE(second - first, 150u);
    EXPECT_LT(second - first, 5000u);
}

TEST(Folders, TempFolderFollowsTempThenTmpInUtf8)
{
    wchar_t savedTemp[32768], savedTmp[32768];
    const DWORD temp = GetEnvironmentVariableW(L"TEMP", savedTemp, 32768);
    const DWORD tmp = GetEnvironmentVariableW(L"TMP", savedTmp, 32768);
    const std::string dir = FreshFolder("temp");
    SetEnvironmentVariableW(L"TEMP", Utf8ToWide(dir).c_str());
    EXPECT_EQ(TempFolder(), dir);
    SetEnvironmentVariableW(L"TEMP", nullptr);
    SetEnvironmentVariableW(L"TMP", L"C:\\tmp-alternativo");
    EXPECT_EQ(TempFolder(), "C:\\tmp-alternativo");
    SetEnvironmentVariableW(L"TEMP", temp ? savedTemp : nullptr);
    SetEnvironmentVariableW(L"TMP", tmp ? savedTmp : nullptr);
    EXPECT_TRUE(OwnExecutablePath().ends_with("\\windows_platform_tests.exe")) << OwnExecutablePath();

    std::string err;
    ASSERT_TRUE(CreatePrivateFolder(dir + "privada", err)) << err;
    EXPECT_FALSE(CreatePrivateFolder(dir + "privada", err));
    EXPECT_EQ(err, SystemErrorText(ERROR_ALREADY_EXISTS));
    WriteAll(dir + "privada\\a.txt", "x");
    EXPECT_TRUE(RemoveTree(dir + "privada", err)) << err;
    EXPECT_FALSE(fs::exists(P(dir + "privada")));
    fs::remove_all(P(dir));
}

TEST(LabelFile, ReadsBytesAndReportsTheSystemText)
{
    const std::string dir = FreshFolder("label");
    const std::string label = "^XA\r\n\x00\xff^XZ";
    WriteAll(dir + "etiqueta ção.zpl", std::string(label.data(), 10));
    WriteAll(dir + "vazia.zpl", "");
    ByteBuffer buffer;
    std::string err;
    EXPECT_TRUE(ExistsNotFolder(dir + "etiqueta ção.zpl"));
    ASSERT_EQ(ReadLabelFile(dir + "etiqueta ção.zpl", buffer, err), ReadResult::Ok) << err;
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(label.data(), 10));
    EXPECT_EQ(ReadLabelFile(dir + "vazia.zpl", buffer, err), ReadResult::Empty);

    EXPECT_FALSE(ExistsNotFolder(dir + "nada.zpl"));
    EXPECT_FALSE(ExistsNotFolder(TrimSlash(dir)));
    EXPECT_EQ(ReadLabelFile(dir + "nada.zpl", buffer, err), ReadResult::Error);
    EXPECT_EQ(err, "Unable to open file \"" + dir + "nada.zpl\": " + SystemErrorText(ERROR_FILE_NOT_FOUND));
    fs::remove_all(P(dir));
}

// rotulana.ini is opened through its UTF-8 name (the wide calls): under a user folder with
// non-ASCII letters the narrow calls would look for another name and find no settings.
TEST(ApiConfig, IniInAFolderWithNonAsciiLetters)
{
    const std::string dir = FreshFolder("Usuário ini");
    WriteAll(dir + "rotulana.ini", "[api]\r\nbase_url=https://api.example.com.br/v1/\r\napp_key=abc123\r\n");
    SetEnvironmentVariableW(L"ROTULANA_API_BASE", nullptr);
    SetEnvironmentVariableW(L"ROTULANA_APP_KEY", nullptr);
    const auto config = rotulana::service::LoadApiConfig(TrimSlash(dir));
    EXPECT_EQ(config.BaseUrl, "https://api.example.com.br/v1");
    EXPECT_EQ(config.AppKey, "abc123");
    fs::remove_all(P(dir));
}

// Status and removal by UTF-8 name, with or without the trailing separator folders are
// often named with (stat alone fails on "dir\\"); an empty folder goes as a file does.
TEST(Files, StatusAndRemovalByUtf8Name)
{
    const std::string dir = FreshFolder("estado ção");
    WriteAll(dir + "ção.txt", "x");
    for (const std::string& folder : {dir, TrimSlash(dir), dir + "\\", std::string("C:\\")}) {
        EXPECT_TRUE(PathExists(folder)) << folder;
        EXPECT_TRUE(IsFolder(folder)) << folder;
        EXPECT_FALSE(ExistsNotFolder(folder)) << folder;
    }
    EXPECT_TRUE(PathExists(dir + "ção.txt"));
    EXPECT_TRUE(ExistsNotFolder(dir + "ção.txt"));
    EXPECT_FALSE(IsFolder(dir + "ção.txt"));
    EXPECT_FALSE(PathExists(dir + "nada.txt"));
    EXPECT_FALSE(ExistsNotFolder(dir + "nada.txt"));

    EXPECT_FALSE(RemoveFile(dir + "nada.txt"));
    ASSERT_TRUE(CreateDirectoryW(Utf8ToWide(dir + "vazia ção").c_str(), nullptr));
    EXPECT_FALSE(RemoveFile(TrimSlash(dir))); // not empty
    EXPECT_TRUE(RemoveFile(dir + "ção.txt"));
    EXPECT_FALSE(PathExists(dir + "ção.txt"));
    EXPECT_TRUE(RemoveFile(dir + "vazia ção\\"));
    EXPECT_FALSE(PathExists(dir + "vazia ção"));
    fs::remove_all(P(dir));
}

namespace {

// The SIDs an entry's access list allows anything to, as text; "unprotected" first when the
// list takes what its parent passes on.
std::vector<std::string> AllowedSids(const std::string& path)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(Utf8ToWide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd)
        != ERROR_SUCCESS)
        return {"unreadable"};
    std::vector<std::string> sids;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(sd, &control, &revision) && !(control & SE_DACL_PROTECTED))
        sids.push_back("unprotected");
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
            sids.push_back(WideToUtf8(text));
            LocalFree(text);
        }
    }
    LocalFree(sd);
    return sids;
}

std::string OwnSid()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    LPWSTR text = nullptr;
    std::string sid;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)
        && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        sid = WideToUtf8(text);
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

} // namespace

// The extraction folder takes nothing from TEMP's access list, which the administrator's
// unelevated processes may write: SYSTEM and the administrators only, and the user when the
// run is the user's own (not elevated); what is made inside gets the same.
TEST(PrivateFolder, ItsOwnProtectedAccessList)
{
    const std::wstring user = L"S-1-5-21-1-2-3-1001";
    EXPECT_EQ(PrivateFolderSddl(true, user), L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    EXPECT_EQ(PrivateFolderSddl(false, user), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)");

    const std::string dir = FreshFolder("privada acl");
    std::string err;
    ASSERT_TRUE(CreatePrivateFolder(dir + "extração", err)) << err;
    WriteAll(dir + "extração\\rotulana.exe", "x");
    ASSERT_TRUE(fs::exists(P(dir + "extração\\rotulana.exe"))) << "the run writes its own folder";
    if (RunningUnderWine()) {
        // Wine keeps an access list as the Unix mode of the folder and makes one up from the
        // mode when asked: what is left to see is that nobody else got anything.
        const std::vector<std::string> sids = AllowedSids(dir + "extração");
        EXPECT_EQ(std::count(sids.begin(), sids.end(), "S-1-1-0"), 0) << "Everyone";
    } else {
        std::vector<std::string> expected{"S-1-5-18", "S-1-5-32-544"};
        if (!RunsElevated())
            expected.push_back(OwnSid());
        EXPECT_EQ(AllowedSids(dir + "extração"), expected);
        std::vector<std::string> inside = AllowedSids(dir + "extração\\rotulana.exe");
        if (!inside.empty() && inside[0] == "unprotected")
            inside.erase(inside.begin());
        EXPECT_EQ(inside, expected) << "only what the folder passes on";
    }
    EXPECT_TRUE(RemoveTree(dir + "extração", err)) << err;
    fs::remove_all(P(dir));
}

// The removal through handles on the real calls: folders in folders, a read-only file,
// more names than one listing call returns, non-ASCII names; a file another program holds
// without sharing its deletion stays, with its folder, and the error names it.
TEST(RemoveTree, ThroughHandlesOnTheSystemsCalls)
{
    const std::string dir = FreshFolder("remocao");
    const std::string tree = dir + "velmora_update_7_abc\\";
    fs::create_directories(P(tree + "modelos\\ção"));
    WriteAll(tree + "modelos\\ção\\padrão.zpl", "^XA^XZ");
    WriteAll(tree + "somente leitura.txt", "x");
    ASSERT_TRUE(SetFileAttributesW(Utf8ToWide(tree + "somente leitura.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    for (int i = 0; i < 700; ++i)
        WriteAll(tree + "arquivo com um nome longo o bastante para encher a listagem " + std::to_string(i) + ".txt", "");

    const std::wstring heldPath = Utf8ToWide(tree + "modelos\\aberto.txt");
    HANDLE held = CreateFileW(heldPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::string err;
    EXPECT_FALSE(RemoveTree(tree, err));
    EXPECT_EQ(err, tree + "modelos\\aberto.txt: " + SystemErrorText(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(fs::exists(P(tree + "modelos\\aberto.txt")));
    EXPECT_FALSE(fs::exists(P(tree + "modelos\\ção"))) << "what could go went";
    CloseHandle(held);

    EXPECT_TRUE(RemoveTree(tree, err)) << err;
    EXPECT_FALSE(fs::exists(P(tree)));
    EXPECT_TRUE(RemoveTree(tree, err)) << "nothing there is success";
    fs::remove_all(P(dir));
}
