// The Windows seams on the real system calls: renames, starting programs, the volume
// serial, executables in use, the clock, the temporary folder, label files.
#include "platform/file_ops.h"
#include "service/identity.h"
#include "platform/label_file.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "platform/volume_serial.h"
#include "tests/windows/win_test_util.h"

#include <gtest/gtest.h>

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
