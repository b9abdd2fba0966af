// The spooler seam on winspool, wide forms: the ANSI ones turn a printer name outside the
// system's code page into "?", which no open call finds again. The program's texts are
// UTF-8, converted at this border. Each open printer is owned by a ScopedPrinterHandle in a
// table, under the number handed out as PrinterHandle.
#include "spooler.h"
#include "win_error.h"
#include "win_handles.h"

#include <windows.h>
#include <winspool.h>

#include <map>

// winspool's names are macros for their A/W forms; the seam's methods share the names.
#undef EnumPrinters
#undef OpenPrinter
#undef StartDocPrinter

namespace velmora::platform {

void PrinterHandleTraits::Close(Handle h) { ::ClosePrinter(h); }

namespace {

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

} // namespace

std::unique_ptr<Spooler> CreateSystemSpooler() { return std::make_unique<WinSpooler>(); }

} // namespace velmora::platform
