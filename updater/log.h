// TLog: the updater's log file, one timestamped line per Write.
#pragma once

#include <string>

namespace velmora::updater {

class TLog {
public:
    explicit TLog(std::string fileName) : FFileName(std::move(fileName)) {}
    // Appends "yyyy-mm-dd hh:nn:ss.zzz  S" and CR LF; opens and closes the file each time.
    void Write(const std::string& S) const;
    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
};

// The local time in the log's pattern.
std::string LogTimestamp();

} // namespace velmora::updater
