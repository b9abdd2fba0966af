// The spooler seam on winspool, wide forms: the ANSI ones turn a printer name outside the
// system's code page into "?", which no open call finds again. The program's texts are
// UTF-8, converted at this border. A job runs through the job guard (print_job.h) over the
// calls below, each job with calls of its own, so a job state read on another thread shares
// nothing with a job being sent.
#include "platform/print_job.h"
#include "platform/spooler.h"
#include "platform/windows/win_error.h"
#include "platform/windows/win_handles.h"
#include "platform/winspool_state.h"

#include <windows.h>
#include <winspool.h>

#include <iterator>
#include <map>
#include <optional>
#include <vector>

// winspool's names are macros for their A/W forms; the seam's methods share the names.
#undef EnumPrinters
#undef OpenPrinter
#undef StartDocPrinter

namespace velmora::platform {

void PrinterHandleTraits::Close(Handle h) { ::ClosePrinter(h); }

namespace {

namespace ws = winspool;
static_assert(ws::kJobPaused == JOB_STATUS_PAUSED && ws::kJobError == JOB_STATUS_ERROR
              && ws::kJobDeleting == JOB_STATUS_DELETING && ws::kJobSpooling == JOB_STATUS_SPOOLING
              && ws::kJobPrinting == JOB_STATUS_PRINTING && ws::kJobOffline == JOB_STATUS_OFFLINE
              && ws::kJobPaperOut == JOB_STATUS_PAPEROUT && ws::kJobPrinted == JOB_STATUS_PRINTED
              && ws::kJobDeleted == JOB_STATUS_DELETED && ws::kJobBlockedDevq == JOB_STATUS_BLOCKED_DEVQ
              && ws::kJobUserIntervention == JOB_STATUS_USER_INTERVENTION && ws::kJobRestart == JOB_STATUS_RESTART
              && ws::kJobComplete == JOB_STATUS_COMPLETE);
static_assert(ws::kPrinterPaused == PRINTER_STATUS_PAUSED && ws::kPrinterError == PRINTER_STATUS_ERROR
              && ws::kPrinterPendingDeletion == PRINTER_STATUS_PENDING_DELETION
              && ws::kPrinterPaperJam == PRINTER_STATUS_PAPER_JAM && ws::kPrinterPaperOut == PRINTER_STATUS_PAPER_OUT
              && ws::kPrinterManualFeed == PRINTER_STATUS_MANUAL_FEED
              && ws::kPrinterPaperProblem == PRINTER_STATUS_PAPER_PROBLEM
              && ws::kPrinterOffline == PRINTER_STATUS_OFFLINE
              && ws::kPrinterOutputBinFull == PRINTER_STATUS_OUTPUT_BIN_FULL
              && ws::kPrinterNotAvailable == PRINTER_STATUS_NOT_AVAILABLE
              && ws::kPrinterNoToner == PRINTER_STATUS_NO_TONER && ws::kPrinterPagePunt == PRINTER_STATUS_PAGE_PUNT
              && ws::kPrinterUserIntervention == PRINTER_STATUS_USER_INTERVENTION
              && ws::kPrinterOutOfMemory == PRINTER_STATUS_OUT_OF_MEMORY
              && ws::kPrinterDoorOpen == PRINTER_STATUS_DOOR_OPEN
              && ws::kPrinterServerUnknown == PRINTER_STATUS_SERVER_UNKNOWN);

// tcpxcv.h's two structures for GetConfigInfo (the header is the driver kit's, not MinGW's).
struct ConfigInfoData1 {
    BYTE Reserved[128];
    DWORD dwVersion;
};
struct PortData1 {
    WCHAR sztPortName[64];
    DWORD dwVersion;
    DWORD dwProtocol;
    DWORD cbSize;
    DWORD dwReserved;
    WCHAR sztHostAddress[49];
    WCHAR sztSNMPCommunity[33];
    DWORD dwDoubleSpool;
    WCHAR sztQueue[33];
    WCHAR sztIPAddress[16];
    BYTE Reserved[540];
    DWORD dwPortNumber;
    DWORD dwSNMPEnabled;
    DWORD dwSNMPDevIndex;
};
static_assert(ws::kPrinterBusy == PRINTER_STATUS_BUSY && ws::kPrinterPrinting == PRINTER_STATUS_PRINTING);

class WinCalls final : public WinspoolCalls {
public:
    bool OpenPrinter(const std::string& name, PrinterHandle& handle, std::string& err) override
    {
        std::wstring wide = Utf8ToWide(name);
        HANDLE h = nullptr;
        if (!OpenPrinterW(wide.data(), &h, nullptr)) {
            err = SystemErrorText(GetLastError());
            handle = 0;
            return false;
        }
        handle = ++m_lastHandle;
        m_printers[handle] = ScopedPrinterHandle(h);
        return true;
    }

    std::uint32_t StartDocPrinter(PrinterHandle handle, const std::string& docName,
                                  const std::string& dataType, std::string& err) override
    {
        std::wstring doc = Utf8ToWide(docName), type = Utf8ToWide(dataType);
        DOC_INFO_1W info{};
        info.pDocName = doc.data();
        info.pOutputFile = nullptr;
        info.pDatatype = type.data();
        DWORD job = StartDocPrinterW(H(handle), 1, reinterpret_cast<LPBYTE>(&info));
        if (job == 0)
            err = SystemErrorText(GetLastError());
        return job;
    }

    bool StartPagePrinter(PrinterHandle handle, std::string& err) override
    {
        if (::StartPagePrinter(H(handle)))
            return true;
        err = SystemErrorText(GetLastError());
        return false;
    }

    bool WritePrinter(PrinterHandle handle, const std::uint8_t* data, std::uint32_t size,
                      std::uint32_t& written, std::string& err) override
    {
        DWORD done = 0;
        BOOL ok = ::WritePrinter(H(handle), const_cast<std::uint8_t*>(data), size, &done);
        written = done;
        if (!ok)
            err = SystemErrorText(GetLastError());
        return ok != FALSE;
    }

    void EndPagePrinter(PrinterHandle handle) override { ::EndPagePrinter(H(handle)); }
    void EndDocPrinter(PrinterHandle handle) override { ::EndDocPrinter(H(handle)); }
    void AbortPrinter(PrinterHandle handle) override { ::AbortPrinter(H(handle)); }
    void ClosePrinter(PrinterHandle handle) override { m_printers.erase(handle); }

private:
    // The system's handle behind a number; null (which every call refuses) when none.
    HANDLE H(PrinterHandle handle) const
    {
        const auto it = m_printers.find(handle);
        return it == m_printers.end() ? nullptr : it->second.get();
    }

    std::map<PrinterHandle, ScopedPrinterHandle> m_printers;
    PrinterHandle m_lastHandle = 0;
};

// A winspool query into a buffer of the size it asks for.
template <typename Query>
bool QueryInto(std::vector<BYTE>& buffer, Query query)
{
    DWORD needed = 0;
    SetLastError(ERROR_SUCCESS); // a failure that sets no code must not read an older one
    if (query(nullptr, 0, &needed))
        return true; // nothing to hand back
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
        return false;
    buffer.assign(needed, 0);
    return query(buffer.data(), needed, &needed) != FALSE;
}

class WinSpooler final : public Spooler {
public:
    bool EnumPrinters(std::vector<std::string>& names, std::string& err) override
    {
        names.clear();
        err.clear();
        const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
        DWORD needed = 0, returned = 0;
        if (!EnumPrintersW(flags, nullptr, 1, nullptr, 0, &needed, &returned)) {
            const DWORD code = GetLastError();
            if (code != ERROR_INSUFFICIENT_BUFFER) {
                err = SystemErrorText(code);
                return false;
            }
        }
        if (needed == 0)
            return true;
        std::vector<BYTE> buffer(needed);
        if (!EnumPrintersW(flags, nullptr, 1, buffer.data(), needed, &needed, &returned)) {
            err = SystemErrorText(GetLastError());
            return false;
        }
        auto* records = reinterpret_cast<PRINTER_INFO_1W*>(buffer.data());
        for (DWORD i = 0; i < returned; ++i)
            names.push_back(records[i].pName ? WideToUtf8(records[i].pName) : std::string());
        return true;
    }

    RawJobResult SendRawJob(const std::string& printer, const std::string& docName, const std::uint8_t* data,
                            std::uint32_t size) override
    {
        WinCalls calls;
        return RunRawJob(calls, printer, docName, data, size);
    }

    bool ReadJobState(const std::string& printer, std::uint32_t jobId, JobState& state, std::string& err) override
    {
        err.clear();
        std::wstring wide = Utf8ToWide(printer);
        HANDLE raw = nullptr;
        if (!OpenPrinterW(wide.data(), &raw, nullptr)) {
            err = SystemErrorText(GetLastError());
            return false;
        }
        ScopedPrinterHandle h(raw);
        ws::Reading reading;
        std::vector<BYTE> job;
        if (QueryInto(job, [&](BYTE* b, DWORD n, DWORD* need) { return GetJobW(h.get(), jobId, 1, b, n, need); })) {
            if (!job.empty()) {
                const auto* info = reinterpret_cast<const JOB_INFO_1W*>(job.data());
                reading.jobStatus = info->Status;
                if (info->pStatus)
                    reading.jobStatusText = WideToUtf8(info->pStatus);
            }
        } else if (const DWORD code = GetLastError(); code == ERROR_INVALID_PARAMETER || code == ERROR_SUCCESS) {
            // Printed and removed, or deleted. Wine's GetJob fails without a code for every
            // job it has handed on to CUPS: it keeps nothing of it, so there is nothing to follow.
            reading.jobFound = false;
        } else {
            err = SystemErrorText(GetLastError());
            return false;
        }
        std::vector<BYTE> info;
        if (!QueryInto(info, [&](BYTE* b, DWORD n, DWORD* need) { return GetPrinterW(h.get(), 2, b, n, need); })) {
            err = SystemErrorText(GetLastError());
            return false;
        }
        if (!info.empty())
            reading.printerStatus = reinterpret_cast<const PRINTER_INFO_2W*>(info.data())->Status;
        state = ws::JobStateOf(reading);
        return true;
    }

    // The queue's port (GetPrinter level 2), then the Standard TCP/IP monitor's word on it
    // through its Xcv handle. Any other port's monitor refuses the two commands.
    RawSocketAnswer LookUpRawSocket(const std::string& printer, RawSocket& where) override
    {
        std::wstring wide = Utf8ToWide(printer);
        HANDLE raw = nullptr;
        if (!OpenPrinterW(wide.data(), &raw, nullptr))
            return GetLastError() == ERROR_INVALID_PRINTER_NAME ? RawSocketAnswer::NotRawSocket
                                                                : RawSocketAnswer::Unknown;
        std::wstring port;
        {
            ScopedPrinterHandle h(raw);
            std::vector<BYTE> info;
            if (!QueryInto(info, [&](BYTE* b, DWORD n, DWORD* need) { return GetPrinterW(h.get(), 2, b, n, need); })
                || info.empty())
                return RawSocketAnswer::Unknown;
            const auto* p2 = reinterpret_cast<const PRINTER_INFO_2W*>(info.data());
            if (!p2->pPortName)
                return RawSocketAnswer::NotRawSocket;
            port = p2->pPortName;
        }
        // A queue may list several ports, comma separated: pooled printers are not one printer.
        if (port.empty() || port.find(L',') != std::wstring::npos)
            return RawSocketAnswer::NotRawSocket;
        std::wstring xcv = L",XcvPort " + port;
        PRINTER_DEFAULTSW defaults{nullptr, nullptr, SERVER_ACCESS_ENUMERATE};
        if (!OpenPrinterW(xcv.data(), &raw, &defaults))
            return RawSocketAnswer::Unknown;
        ScopedPrinterHandle x(raw);
        TcpPortReading reading;
        WCHAR ip[64] = {};
        DWORD needed = 0, status = 0;
        if (XcvDataW(x.get(), L"IPAddress", nullptr, 0, reinterpret_cast<BYTE*>(ip), sizeof ip - sizeof(WCHAR), &needed,
                     &status)
            && status == ERROR_SUCCESS)
            reading.ipAddress = WideToUtf8(ip);
        ConfigInfoData1 ask{};
        ask.dwVersion = 1;
        PortData1 config{};
        if (XcvDataW(x.get(), L"GetConfigInfo", reinterpret_cast<BYTE*>(&ask), sizeof ask,
                     reinterpret_cast<BYTE*>(&config), sizeof config, &needed, &status)
            && status == ERROR_SUCCESS) {
            reading.configRead = true;
            reading.protocol = config.dwProtocol;
            reading.portNumber = config.dwPortNumber;
            config.sztHostAddress[std::size(config.sztHostAddress) - 1] = 0;
            reading.hostAddress = WideToUtf8(config.sztHostAddress);
        }
        std::optional<RawSocket> found = RawSocketFromTcpPort(reading);
        if (!found)
            return RawSocketAnswer::NotRawSocket;
        where = *found;
        return RawSocketAnswer::Found;
    }
};

} // namespace

std::unique_ptr<Spooler> CreateSystemSpooler() { return std::make_unique<WinSpooler>(); }

} // namespace velmora::platform
