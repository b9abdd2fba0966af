// WaitForExeUnlock.
#include "updater/wait_unlock.h"

#include "platform/file_ops.h"
#include "platform/path_text.h"
#include "platform/utf8_path.h"

#include <chrono>
#include <thread>

namespace velmora::updater {

namespace {

std::string ProbeName(const std::string& exePath) { return exePath + ".__locktest"; }

} // namespace

bool RestoreProbedExe(const std::string& exePath, const TLog& log)
{
    const std::string testName = ProbeName(exePath);
    if (!platform::ExistsNotFolder(testName) || platform::PathExists(exePath))
        return false;
    if (!platform::RenameNoReplace(testName, exePath)) {
        log.Write("WARN: não foi possível devolver o nome do EXE: " + testName);
        return false;
    }
    log.Write("EXE devolvido ao seu nome (teste de bloqueio interrompido): " + exePath);
    return true;
}

bool WaitForExeToEnd(const std::string& ExePath, std::uint32_t TimeoutMs)
{
    const std::uint64_t start = platform::TickCount64();
    while (platform::ExecutableInUse(ExePath)) {
        if (platform::TickCount64() - start >= TimeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool WaitForExeUnlock(const std::string& ExePath, std::uint32_t TimeoutMs, std::string& Err, const TLog& Log)
{
    Err.clear();
    const std::uint64_t start = platform::TickCount64();
    if (!platform::ExistsNotFolder(ExePath)) {
        Log.Write("WARN: EXE não existe para aguardar unlock: " + ExePath);
        return true;
    }
    const std::string testName = ProbeName(ExePath);
    for (;;) {
        if (!platform::ExecutableInUse(ExePath) && platform::RenameNoReplace(ExePath, testName)) {
            if (platform::RenameNoReplace(testName, ExePath)) {
                Log.Write("EXE liberado (unlock OK).");
                return true;
            }
            Err = "Conseguiu renomear, mas não conseguiu voltar o nome do EXE!";
            Log.Write("ERRO: " + Err);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (platform::TickCount64() - start >= TimeoutMs) {
            Err = "Timeout aguardando EXE liberar: " + platform::FileNameOf(ExePath);
            Log.Write("WARN: " + Err);
            return false;
        }
    }
}

} // namespace velmora::updater
