// The updater's exit codes, in the order of the steps that end with them.
#pragma once

namespace velmora::updater {

enum class ExitCode : int {
    Done = 0,           // every step ran (the report to the vendor may have failed)
    CommandLine = 2,    // a required argument missing or empty, or a bad update number
    Busy = 3,           // another run holds the application folder (or it could not be locked)
    Download = 10,      // the package could not be downloaded or measured, or is empty
    Extraction = 11,    // the package could not be unpacked
    ExtractFolder = 12, // the extraction folder could not be made
    Package = 13,       // the package is not the vendor's signed update, or not newer
    Wait = 20,          // the label program did not end in time
    Install = 21,       // the installation failed; undone, or the record left for the next run
    NewProgram = 22,    // the relaunched label program ended with an error while watched: undone
    UnsafeFolder = 23,  // an elevated run refused a folder or record other users can change
    Record = 24,        // (reported, the run goes on) a record left by a run was unreadable or
                        // not the form a run writes: moved aside, never obeyed
};

constexpr int ToInt(ExitCode code) { return static_cast<int>(code); }

} // namespace velmora::updater
