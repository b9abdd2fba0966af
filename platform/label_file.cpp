// What reading a label file is on every platform, once the file is open and sized.
#include "platform/label_file.h"

namespace velmora::platform {

std::string LabelOpenError(const std::string& path, const std::string& reason)
{
    return "Unable to open file \"" + path + "\": " + reason;
}

ReadResult ReadSizedLabel(std::int64_t size, const ReadSome& read, ByteBuffer& buffer, std::string& err)
{
    buffer.clear();
    if (size == 0)
        return ReadResult::Empty;
    if (size > kMaxLabelFileSize) {
        err = "File of " + std::to_string(size) + " bytes is too large: the limit is "
              + std::to_string(kMaxLabelFileSize) + " bytes";
        return ReadResult::Error;
    }
    try {
        buffer.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        err = "Out of memory";
        return ReadResult::Error;
    }
    // A read may deliver less than asked for; never send zeros in place of missing bytes.
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::int64_t got = read(buffer.data() + done, buffer.size() - done, err);
        if (got < 0) {
            buffer.clear();
            return ReadResult::Error;
        }
        if (got == 0) {
            err = "Read past end of file: " + std::to_string(done) + " of " + std::to_string(buffer.size())
                  + " bytes read";
            buffer.clear();
            return ReadResult::Error;
        }
        done += static_cast<std::size_t>(got);
    }
    return ReadResult::Ok;
}

} // namespace velmora::platform
