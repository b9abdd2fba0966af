// The RAW job: open, document, page, one write of the whole buffer, then the ends.
// Each failure takes the spooler's text before any clean-up call runs.
#include "raw_print.h"

namespace rotulana {

using velmora::platform::PrinterHandle;

bool SendRawJob(velmora::platform::Spooler& spooler, const std::string& printer,
                const velmora::platform::ByteBuffer& data, std::string& status)
{
    std::string err;
    PrinterHandle handle = 0;
    if (!spooler.OpenPrinter(printer, handle, err)) {
        status = "Erro ao abrir impressora: " + err;
        return false;
    }
    if (spooler.StartDocPrinter(handle, kDocName, kDataType, err) == 0) {
        status = "Erro StartDocPrinter: " + err;
        spooler.ClosePrinter(handle);
        return false;
    }
    if (!spooler.StartPagePrinter(handle, err)) {
        status = "Erro StartPagePrinter: " + err;
        spooler.EndDocPrinter(handle);
        spooler.ClosePrinter(handle);
        return false;
    }
    const auto size = static_cast<std::uint32_t>(data.size());
    std::uint32_t written = 0;
    bool ok = spooler.WritePrinter(handle, data.data(), size, written, err);
    // A label cut short is not a printed label.
    if (ok && written != size) {
        ok = false;
        err = "o spooler aceitou apenas " + std::to_string(written) + " de "
              + std::to_string(size) + " bytes.";
    }
    if (!ok) {
        status = "Erro WritePrinter: " + err;
        spooler.EndDocPrinter(handle);
        spooler.ClosePrinter(handle);
        return false;
    }
    spooler.EndPagePrinter(handle);
    spooler.EndDocPrinter(handle);
    status = "Impresso com sucesso! " + std::to_string(written) + " bytes enviados.";
    spooler.ClosePrinter(handle);
    return true;
}

} // namespace rotulana
