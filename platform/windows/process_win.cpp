// Starting programs on Windows: the updater through the shell, a program that outlives
// the caller with CreateProcess (as the desktop shell's user when the caller is elevated).
#include "platform/process.h"

#include "platform/file_ops.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handles.h"

#include <windows.h>
#include <shellapi.h>

namespace velmora::platform {
namespace {

// name="value" for "name=value"; an argument without "=" quoted whole. Nothing inside is
// escaped: values holding a double quote are refused before.
std::string Quoted(const ProgramArgument& argument)
{
    const std::string& arg = argument.text;
    if (argument.bare)
        return arg;
    const auto eq = arg.find('=');
    if (eq == std::string::npos)
        return "\"" + arg + "\"";
    return arg.substr(0, eq + 1) + "\"" + arg.substr(eq + 1) + "\"";
}

// Starts file with the command text cmd in dir: as the user of token when given, with
// this process's rights otherwise. started, when given, receives the program to watch.
bool CreateStarted(HANDLE token, const std::wstring& file, std::wstring& cmd, const std::wstring& dir,
                   StartedProgram* started, std::string& why)
{
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL created
        = token ? CreateProcessWithTokenW(token, 0, file.c_str(), cmd.data(), 0, nullptr, dir.c_str(), &si, &pi)
                : CreateProcessW(file.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi);
    if (!created) {
        why = SystemErrorText(GetLastError());
        return false;
    }
    ScopedKernelHandle thread(pi.hThread);
    if (started)
        started->Adopt(pi.hProcess);
    else
        CloseHandle(pi.hProcess);
    return true;
}

// The desktop shell runs with the seller's normal rights: a copy of its token starts the
// program the same way. False (with the reason) when there is no shell or no right to it.
bool StartAsShellUser(const std::wstring& file, std::wstring& cmd, const std::wstring& dir, std::string& why,
                      StartedProgram* started)
{
    DWORD pid = 0;
    if (HWND shell = GetShellWindow())
        GetWindowThreadProcessId(shell, &pid);
    if (!pid) {
        why = "não há shell da área de trabalho";
        return false;
    }
    ScopedKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    HANDLE raw = nullptr;
    if (!process || !OpenProcessToken(process.get(), TOKEN_DUPLICATE, &raw)) {
        why = SystemErrorText(GetLastError());
        return false;
    }
    ScopedKernelHandle shellToken(raw);
    HANDLE primary = nullptr;
    if (!DuplicateTokenEx(shellToken.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT
                                                | TOKEN_ADJUST_SESSIONID,
                          nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
        why = SystemErrorText(GetLastError());
        return false;
    }
    ScopedKernelHandle token(primary);
    return CreateStarted(token.get(), file, cmd, dir, started, why);
}

} // namespace

bool StartElevated(const std::string& file, const std::vector<ProgramArgument>& args, const std::string& workDir,
                   std::string& err)
{
    err.clear();
    std::string parameters;
    for (const ProgramArgument& arg : args) {
        // A double quote would end the value early and could add arguments of its own.
        if (arg.text.find('"') != std::string::npos) {
            err = "aspas no argumento " + arg.text.substr(0, arg.text.find('='));
            return false;
        }
        parameters += (parameters.empty() ? "" : " ") + Quoted(arg);
    }
    HINSTANCE result = ShellExecuteW(nullptr, L"runas", Utf8ToWide(file).c_str(), Utf8ToWide(parameters).c_str(),
                                     Utf8ToWide(workDir).c_str(), SW_SHOWMINIMIZED);
    const auto code = reinterpret_cast<UINT_PTR>(result);
    if (code > 32)
        return true;
    err = std::to_string(code);
    return false;
}

void StartedProgram::Adopt(void* process)
{
    Release();
    m_process = process;
}

void StartedProgram::Release()
{
    if (m_process)
        CloseHandle(static_cast<HANDLE>(m_process));
    m_process = nullptr;
}

StartedProgram::State StartedProgram::Wait(std::uint32_t timeoutMs, int& code)
{
    code = 0;
    if (!m_process)
        return State::Unknown;
    const DWORD waited = WaitForSingleObject(static_cast<HANDLE>(m_process), timeoutMs);
    if (waited == WAIT_TIMEOUT)
        return State::Running;
    DWORD exitCode = 0;
    const bool known = waited == WAIT_OBJECT_0 && GetExitCodeProcess(static_cast<HANDLE>(m_process), &exitCode);
    Release();
    if (!known)
        return State::Unknown;
    // (a crash ends the process with its exception code, 0xC0000005 and the like)
    code = static_cast<int>(exitCode);
    return State::Exited;
}

bool StartDetached(const std::string& file, const std::string& workDir, std::string& err, std::string& note,
                   bool keepRightsAllowed, StartedProgram* started)
{
    note.clear();
    const std::wstring wfile = Utf8ToWide(file), dir = Utf8ToWide(workDir);
    std::wstring cmd = wfile.find(L' ') != std::wstring::npos ? L"\"" + wfile + L"\"" : wfile;
    if (RunsElevated()) {
        std::string why;
        if (StartAsShellUser(wfile, cmd, dir, why, started))
            return true;
        if (!keepRightsAllowed) {
            err = "só seria iniciado com direitos de administrador (" + why + ")";
            return false;
        }
        note = "iniciado com os direitos do atualizador (" + why + ")";
    }
    return CreateStarted(nullptr, wfile, cmd, dir, started, err);
}

// A running executable cannot be renamed on Windows: the system holds it already.
void HoldOwnExecutableLock() {}

} // namespace velmora::platform
