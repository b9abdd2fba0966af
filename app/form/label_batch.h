// A batch of label files: what a drop (several files, ZIPs) or the watched folder hands to
// the printer. Which files and ZIP members are labels, how many formats each holds, and
// the status line's texts for a batch. No toolkit: both windows use it through the form.
#pragma once

#include "platform/label_file.h"

#include <string>
#include <vector>

namespace rotulana::form {

// One label file of a batch: sent as one RAW job, its bytes unchanged.
struct TLabelFile {
    std::string name; // the file's or member's name; the job is named after it
    velmora::platform::ByteBuffer bytes;
    int labels = 0; // ^XA...^XZ formats in it
};

struct TLabelBatch {
    std::vector<TLabelFile> files;    // print order: files as given, members in archive order
    std::vector<std::string> ignored; // names of what is not a label
    std::size_t sources = 0;          // files given
    std::string firstName;            // the first given file's name
    int Labels() const;
    std::uint64_t Bytes() const;
};

// ".zpl" or ".txt", letter case aside.
bool IsLabelName(const std::string& name);
bool IsZipName(const std::string& name);
// The first non-blank bytes are "^XA" or "~" (a UTF-8 byte-order mark counts as blank).
bool LooksLikeZpl(const std::uint8_t* data, std::size_t size);
// ^XA...^XZ formats, letter case aside.
int CountLabels(const std::uint8_t* data, std::size_t size);

// Reads the files in order, ZIPs member by member in memory, checked against the package
// limits before any member is read. False with the status line's text when the batch is
// refused whole (a ZIP refused, a file that cannot be read); nothing of it may be sent then.
bool ReadLabelBatch(const std::vector<std::string>& paths, TLabelBatch& batch, std::string& refusal);

// "N arquivos ignorados (não são etiquetas ZPL): a, b"; "" when nothing was ignored.
std::string IgnoredText(const TLabelBatch& batch);
// The status line after a drop: labels ready, and what was ignored.
std::string BatchReadyText(const TLabelBatch& batch);
// The file field for a batch: the first name and the count of files.
std::string BatchFieldText(const TLabelBatch& batch);

} // namespace rotulana::form
