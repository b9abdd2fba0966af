// A spooler for the form's and the windows' tests: it lists the printers it is given, records
// every job sent, fails the step it is told to with "falhou" as the system's text, and gives
// each job the state the test sets. Safe to read from the form's watch thread.
#pragma once

#include "platform/spooler.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testsupport {

class RecordingSpooler : public platform::Spooler {
public:
    // Set before the form uses the spooler.
    std::vector<std::string> printers{"Zebra_GK420t", "Zebra_ZD220"};
    bool enumOk = true;                                 // false: the listing fails with "falhou"
    platform::PrintStep failAt = platform::PrintStep::None;
    std::optional<std::uint32_t> written;               // a write the spooler takes only in part
    std::function<void()> onSend;                       // runs inside each send (the cursor checks)

    struct SentJob {
        std::string printer, docName, data;
        std::uint32_t jobId = 0;
    };
    std::vector<SentJob> Sent() const;

    // What ReadJobState gives for a job from now on. A job without one waits, no reason given.
    void SetJobState(std::uint32_t jobId, platform::JobState state);
    // While set, every reading fails as a spooler that cannot be asked.
    void SetReadsFail(bool fail);
    std::size_t Reads() const;

    bool EnumPrinters(std::vector<std::string>& names, std::string& err) override;
    platform::RawJobResult SendRawJob(const std::string& printer, const std::string& docName,
                                      const std::uint8_t* data, std::uint32_t size) override;
    bool ReadJobState(const std::string& printer, std::uint32_t jobId, platform::JobState& state,
                      std::string& err) override;

private:
    mutable std::mutex m_mutex;
    std::vector<SentJob> m_sent;
    std::map<std::uint32_t, platform::JobState> m_states;
    std::uint32_t m_nextJob = 101;
    bool m_readsFail = false;
    std::size_t m_reads = 0;
};

} // namespace velmora::testsupport
