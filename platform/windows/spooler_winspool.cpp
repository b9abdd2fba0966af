// The spooler seam on winspool, ANSI forms. Printer names travel between the list and
// the open call in the ANSI code page; the program's texts are UTF-8. Each open printer is
// owned by a ScopedPrinterHandle in a table, under the number handed out as PrinterHandle.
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

std::string AnsiToUtf8(const char* text)
{
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 1)
        return {};
    std::wstring wide(static_cast<std::size_t>(n - 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), n);
    return WideToUtf8(wide);
}

std::string Utf8ToAnsi(const std::string& text)
{
    std::wstring wide = Utf8ToWide(text);
    if (wide.empty())
        return {};
    int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

class WinSpooler final : public Spooler {
public:
    bool EnumPrinters(std::vector<std::string>& names, std::string& err) override
    {
        names.clear();
        err.clear();
        const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
        DWORD needed = 0, returned = 0;
        if (!EnumPrintersA(flags, nullptr, 1, nullptr, 0, &needed, &returned)) {
            const DWORD code = GetLastError();
            if (code != ERROR_INSUFFICIENT_BUFFER) {
                err = SystemErrorText(code);
                return false;
            }
        }
        if (needed == 0)
            return true;
        std::vector<BYTE> buffer(needed);
        if (!EnumPrintersA(flags, nullptr, 1, buffer.data(), needed, &needed, &returned)) {
            err = SystemErrorText(GetLastError());
            return false;
        }
        auto* records = reinterpret_cast<PRINTER_INFO_1A*>(buffer.data());
        for (DWORD i = 0; i < returned; ++i)
            names.push_back(AnsiToUtf8(records[i].pName ? records[i].pName : ""));
        return true;
    }

    bool OpenPrinter(const std::string& name, PrinterHandle& handle, std::string& err) override
    {
        std::string ansi = Utf8ToAnsi(name);
        HANDLE h = nullptr;
        if (!OpenPrinterA(ansi.data(), &h, nullptr)) {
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
        std::string doc = docName, type = dataType;
        DOC_INFO_1A info{};
        info.pDocName = doc.data();
        info.pOutputFile = nullptr;
        info.pDatatype = type.data();
        DWORD job = StartDocPrinterA(H(handle), 1, reinterpret_cast<LPBYTE>(&info));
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
