// What winspool says about a job (GetJob level 1) and its printer (GetPrinter level 2), read
// as the seam's job state. Kept apart from windows.h so the table is checked on every platform.
#pragma once

#include "platform/spooler.h"

#include <cstdint>
#include <string>

namespace velmora::platform::winspool {

// winspool.h's values (the Windows build checks that they agree).
inline constexpr std::uint32_t kJobPaused = 0x1, kJobError = 0x2, kJobDeleting = 0x4, kJobSpooling = 0x8,
                               kJobPrinting = 0x10, kJobOffline = 0x20, kJobPaperOut = 0x40, kJobPrinted = 0x80,
                               kJobDeleted = 0x100, kJobBlockedDevq = 0x200, kJobUserIntervention = 0x400,
                               kJobRestart = 0x800, kJobComplete = 0x1000;
inline constexpr std::uint32_t kPrinterPaused = 0x1, kPrinterError = 0x2, kPrinterPendingDeletion = 0x4,
                               kPrinterPaperJam = 0x8, kPrinterPaperOut = 0x10, kPrinterManualFeed = 0x20,
                               kPrinterPaperProblem = 0x40, kPrinterOffline = 0x80, kPrinterOutputBinFull = 0x800,
                               kPrinterNotAvailable = 0x1000, kPrinterNoToner = 0x40000,
                               kPrinterPagePunt = 0x80000, kPrinterUserIntervention = 0x100000,
                               kPrinterOutOfMemory = 0x200000, kPrinterDoorOpen = 0x400000,
                               kPrinterServerUnknown = 0x800000;
inline constexpr std::uint32_t kPrinterBusy = 0x200, kPrinterPrinting = 0x400;

struct Reading {
    bool jobFound = true;     // GetJob knew the job
    std::uint32_t jobStatus = 0;
    std::string jobStatusText; // the job's pStatus, set by the port monitor; may be empty
    std::uint32_t printerStatus = 0;
};

JobState JobStateOf(const Reading& reading);

} // namespace velmora::platform::winspool
