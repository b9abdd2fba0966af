// The RAW job's outcome as the status line says it.
#include "app/form/raw_print.h"

namespace rotulana {

using velmora::platform::PrintStep;

std::string StatusTextOf(const velmora::platform::RawJobResult& r, std::uint32_t size)
{
    switch (r.failedAt) {
    case PrintStep::None:
        return "Impresso com sucesso! " + std::to_string(r.written) + " bytes enviados.";
    case PrintStep::OpenPrinter: return "Erro ao abrir impressora: " + r.systemText;
    case PrintStep::StartDocPrinter: return "Erro StartDocPrinter: " + r.systemText;
    case PrintStep::StartPagePrinter: return "Erro StartPagePrinter: " + r.systemText;
    case PrintStep::WritePrinter: return "Erro WritePrinter: " + r.systemText;
    case PrintStep::WriteCut:
        return "Erro WritePrinter: o spooler aceitou apenas " + std::to_string(r.written) + " de "
               + std::to_string(size) + " bytes.";
    }
    return {};
}

bool SendRawJob(velmora::platform::Spooler& spooler, const std::string& printer,
                const velmora::platform::ByteBuffer& data, std::string& status, std::uint32_t* jobId)
{
    const auto size = static_cast<std::uint32_t>(data.size());
    const velmora::platform::RawJobResult r = spooler.SendRawJob(printer, kDocName, data.data(), size);
    status = StatusTextOf(r, size);
    if (jobId)
        *jobId = r.Ok() ? r.jobId : 0;
    return r.Ok();
}

} // namespace rotulana
