// The recording spooler.
#include "tests/support/recording_spooler.h"

namespace velmora::testsupport {

using platform::PrintStep;

std::vector<RecordingSpooler::SentJob> RecordingSpooler::Sent() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

void RecordingSpooler::SetJobState(std::uint32_t jobId, platform::JobState state)
{
    std::lock_guard lock(m_mutex);
    m_states[jobId] = std::move(state);
}

void RecordingSpooler::SetReadsFail(bool fail)
{
    std::lock_guard lock(m_mutex);
    m_readsFail = fail;
}

std::size_t RecordingSpooler::Reads() const
{
    std::lock_guard lock(m_mutex);
    return m_reads;
}

bool RecordingSpooler::EnumPrinters(std::vector<std::string>& names, std::string& err)
{
    // A failed listing hands back something, which the form must not show.
    names = enumOk ? printers : std::vector<std::string>{"half"};
    err = enumOk ? "" : "falhou";
    return enumOk;
}

platform::RawJobResult RecordingSpooler::SendRawJob(const std::string& printer, const std::string& docName,
                                                    const std::uint8_t* data, std::uint32_t size)
{
    if (onSend)
        onSend();
    platform::RawJobResult r;
    std::lock_guard lock(m_mutex);
    SentJob job{printer, docName, std::string(reinterpret_cast<const char*>(data), size), 0};
    if (written && *written != size) {
        r.failedAt = PrintStep::WriteCut;
        r.written = *written;
    } else if (failAt != PrintStep::None) {
        r.failedAt = failAt;
        r.systemText = "falhou";
    } else {
        r.written = size;
        r.jobId = job.jobId = m_nextJob++;
    }
    m_sent.push_back(std::move(job));
    return r;
}

bool RecordingSpooler::ReadJobState(const std::string&, std::uint32_t jobId, platform::JobState& state,
                                    std::string& err)
{
    std::lock_guard lock(m_mutex);
    err.clear();
    ++m_reads;
    if (m_readsFail) {
        err = "falhou";
        return false;
    }
    const auto it = m_states.find(jobId);
    state = it == m_states.end() ? platform::JobState{} : it->second;
    return true;
}

} // namespace velmora::testsupport
