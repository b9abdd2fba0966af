// The RAW job: open, document, page, one write of the whole buffer, then the ends. Each
// failure takes the spooler's text before the job guard runs its clean-ups.
#include "raw_print.h"

#include "print_job.h"

namespace rotulana {

bool SendRawJob(velmora::platform::Spooler& spooler, const std::string& printer,
                const velmora::platform::ByteBuffer& data, std::string& status)
{
    velmora::platform::PrintJob job(spooler);
    std::string err;
    std::uint32_t written = 0;
    if (!job.Open(printer, err))
        status = "Erro ao abrir impressora: " + err;
    else if (!job.StartDoc(kDocName, kDataType, err))
        status = "Erro StartDocPrinter: " + err;
    else if (!job.StartPage(err))
        status = "Erro StartPagePrinter: " + err;
    else if (!job.Write(data.data(), static_cast<std::uint32_t>(data.size()), written, err))
        status = "Erro WritePrinter: " + err;
    else {
        status = "Impresso com sucesso! " + std::to_string(written) + " bytes enviados.";
        return true;
    }
    return false; // the guard ends, aborts and closes as the stage reached asks
}

} // namespace rotulana
