// The printer's own answers about a delivered label, as status line texts.
#include "app/form/printer_check.h"

#include "platform/printer_query.h"

namespace rotulana::form {

using velmora::platform::ExtendedStatus;
using velmora::platform::HostStatus;
using velmora::platform::RawSocket;

std::string PaperOutText(const std::string& printer)
{
    return "Impressora " + printer + " sem etiquetas: a etiqueta sai quando o rolo for trocado.";
}

std::string HeadOpenText(const std::string& printer)
{
    return "Impressora " + printer + " com a cabeça aberta: a etiqueta sai quando a tampa for fechada.";
}

std::string RibbonOutText(const std::string& printer)
{
    return "Impressora " + printer + " sem ribbon: a etiqueta sai quando o ribbon for trocado.";
}

std::string PrinterPausedText(const std::string& printer)
{
    return "Impressora " + printer + " pausada no painel: a etiqueta sai quando ela for despausada.";
}

std::string PrinterErrorText(const std::string& printer, const std::string& error)
{
    return "Impressora " + printer + " com erro: " + error + ".";
}

std::string PrintedText(const std::string& fileName, const std::string& printer)
{
    return "Etiqueta " + fileName + " impressa pela impressora " + printer + ".";
}

TPrinterVerdict JudgePrinter(const std::optional<HostStatus>& host, const std::optional<ExtendedStatus>& extended)
{
    namespace vp = velmora::platform;
    if (!host && !extended)
        return {PrinterReport::Silent, {}};
    const std::uint64_t errors = extended ? extended->errors : 0;
    if ((host && host->paperOut) || (errors & vp::kErrMediaOut))
        return {PrinterReport::PaperOut, {}};
    if ((host && host->headUp) || (errors & vp::kErrHeadOpen))
        return {PrinterReport::HeadOpen, {}};
    if ((host && host->ribbonOut) || (errors & vp::kErrRibbonOut))
        return {PrinterReport::RibbonOut, {}};
    if ((host && host->paused) || (errors & vp::kErrPaused))
        return {PrinterReport::Paused, {}};
    if (errors != 0) {
        TPrinterVerdict v{PrinterReport::Error, {}};
        for (std::uint64_t bit = 1; bit != 0; bit <<= 1) {
            if (!(errors & bit))
                continue;
            if (!v.errors.empty())
                v.errors += ", ";
            v.errors += vp::ErrorFlagName(bit);
        }
        return v;
    }
    // Only ~HS counts what is left to print; ~HQES alone cannot confirm the label.
    if (host && host->formatsInBuffer == 0 && host->labelsRemaining == 0 && !host->partialFormat)
        return {PrinterReport::Printed, {}};
    return {PrinterReport::Printing, {}};
}

std::optional<std::string> TPrinterFollow::Read(const TPrinterVerdict& v)
{
    if (m_done)
        return std::nullopt;
    switch (v.says) {
    case PrinterReport::Silent:
        m_done = true;
        return std::nullopt;
    case PrinterReport::Printed:
        m_done = true;
        return PrintedText(m_fileName, m_printer);
    case PrinterReport::Printing:
        m_shown.reset();
        return std::nullopt; // a trouble that comes back is told again
    default:
        break;
    }
    if (m_shown == v)
        return std::nullopt;
    m_shown = v;
    switch (v.says) {
    case PrinterReport::PaperOut:
        return PaperOutText(m_printer);
    case PrinterReport::HeadOpen:
        return HeadOpenText(m_printer);
    case PrinterReport::RibbonOut:
        return RibbonOutText(m_printer);
    case PrinterReport::Paused:
        return PrinterPausedText(m_printer);
    default:
        return PrinterErrorText(m_printer, v.errors);
    }
}

std::optional<RawSocket> TPrinterAsker::Address(const std::string& printer)
{
    using Answer = velmora::platform::Spooler::RawSocketAnswer;
    if (auto it = m_addresses.find(printer); it != m_addresses.end())
        return it->second;
    RawSocket where;
    switch (m_spooler.LookUpRawSocket(printer, where)) {
    case Answer::Found:
        return m_addresses[printer] = where;
    case Answer::NotRawSocket:
        return m_addresses[printer] = std::nullopt;
    case Answer::Unknown:
        break;
    }
    // A spooler that could not tell now is asked again for the next job.
    return std::nullopt;
}

bool TPrinterAsker::Askable(const std::string& printer)
{
    const std::optional<RawSocket> where = Address(printer);
    return where && !m_silent.count(where->Text());
}

std::optional<TPrinterVerdict> TPrinterAsker::Verdict(const std::string& printer,
                                                      const velmora::platform::JobState& state)
{
    // Some printers mix up two connections on the raw port: never beside the backend's.
    if (state.queueBusy || !Askable(printer))
        return std::nullopt;
    const RawSocket where = *Address(printer);
    const std::string key = where.Text();
    auto it = m_round.find(key);
    if (it == m_round.end())
        it = m_round.emplace(key, Ask(where)).first;
    return it->second;
}

TPrinterVerdict TPrinterAsker::Ask(const RawSocket& where)
{
    const std::string key = where.Text();
    const bool noExtended = m_noExtended.count(key) > 0;
    velmora::platform::StatusAnswers answers;
    ++m_asks;
    // Both queries on one connection: firmware that keeps quiet to ~HS while out of media or
    // with the head open still answers ~HQES, so a printer is never judged silent unasked.
    velmora::platform::AskPrinter(where, "~HS~HQES", m_deadline, answers, [&](const auto& a) {
        if (a.Extended() && a.Extended()->errors != 0)
            return true;
        return a.Host() && (a.Extended() || noExtended);
    });
    std::optional<HostStatus> host;
    std::optional<ExtendedStatus> extended;
    if (!answers.Spoiled()) {
        host = answers.Host();
        extended = answers.Extended();
    }
    if (!host && !extended)
        m_silent.insert(key);
    else if (host && !extended && !noExtended)
        m_noExtended.insert(key);
    return JudgePrinter(host, extended);
}

} // namespace rotulana::form
