// Reading a whole label file into memory, with the platform's open mode
// (read only, existing files only, others may read but not write meanwhile).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::platform {

// Leaves new elements uninitialised: the read fills every byte anyway, and zeroing a
// large label first costs a pass over memory for nothing.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The buffer's length is a 32-bit signed count: label files stay below 2 GiB.
using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;
inline constexpr std::int64_t kMaxLabelFileSize = 0x7FFFFFFF;

enum class ReadResult { Ok, Empty, Error };

// Reads the whole file. Empty: the file has 0 bytes. Error: err holds the file layer's
// text ("Unable to open file \"path\": reason" when it cannot be opened).
ReadResult ReadLabelFile(const std::string& path, ByteBuffer& buffer, std::string& err);

// The half of ReadLabelFile that is the same on every platform (label_file.cpp); the
// POSIX and Windows files open the file, size it and read through these.

// "Unable to open file \"path\": reason".
std::string LabelOpenError(const std::string& path, const std::string& reason);
// Reads up to size bytes into data: how many it read (0 at the end of the file), or -1
// with err set.
using ReadSome = std::function<std::int64_t(std::uint8_t* data, std::size_t size, std::string& err)>;
// A file of size bytes read whole through read: the size limit, the allocation, the read
// loop (never zeros in place of missing bytes) and their texts.
ReadResult ReadSizedLabel(std::int64_t size, const ReadSome& read, ByteBuffer& buffer, std::string& err);

} // namespace velmora::platform
