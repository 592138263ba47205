/*
 * Shared codec helpers: whole writes to a descriptor (sequential or at an offset) that retry after
 * signals, a buffered sink whose first error sticks, page rows handed to encoders in the format
 * they want, a minimal Exif orientation block and its reader, and the decode size limit with the
 * allocation it guards. PageRows pulls rows from a RowReader and converts them only when the
 * image's format differs from the wanted one. Once an FdSink fails, write and flush answer false
 * without touching the descriptor.
 */
#include "codec_common.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <unistd.h>

namespace ktimageio {

bool writeAll(int fd, const void* data, size_t count)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (count > 0) {
        const ssize_t n = ::write(fd, p, count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write that takes no bytes while some remain would loop forever, so it ends the call
        // with EIO, giving callers' strerror a cause.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        count -= size_t(n);
    }
    return true;
}

bool pwriteAll(int fd, const void* data, size_t count, uint64_t offset)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (count > 0) {
        const ssize_t n = ::pwrite(fd, p, count, off_t(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        count -= size_t(n);
        // The offset advances with the data, so a partial pwrite resumes where it stopped.
        offset += uint64_t(n);
    }
    return true;
}

void FdSink::fail(const std::string& why)
{
    // Only the first reason is kept; later failures keep the flag set but drop their text.
    if (!failed_) {
        failed_ = true;
        error_ = why;
    }
}

bool FdSink::writeOut(const uint8_t* data, size_t count)
{
    if (failed_)
        return false;
    if (!writeAll(fd_, data, count)) {
        fail(std::string("write failed: ") + std::strerror(errno));
        return false;
    }
    return true;
}

bool FdSink::write(const void* data, size_t count)
{
    if (failed_)
        return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Buffered bytes go out first to keep the order. Data at least as large as the capacity then
    // bypasses the buffer. With a 256 KiB buffer holding 200 KiB, a 100 KiB write flushes the 200
    // KiB and buffers the 100 KiB.
    if (buffer_.size() + count > buffer_.capacity()) {
        if (!flush())
            return false;
        if (count >= buffer_.capacity())
            return writeOut(p, count);
    }
    buffer_.insert(buffer_.end(), p, p + count);
    return true;
}

bool FdSink::flush()
{
    if (failed_)
        return false;
    const bool ok = buffer_.empty() || writeOut(buffer_.data(), buffer_.size());
    // The buffer is cleared even on failure, since the sink is failed from then on.
    buffer_.clear();
    return ok;
}

PageRows::PageRows(const CGImage& image, const PixelFormat& wanted)
    : image_(image), wanted_(wanted), reader_(image)
{
    // With equal formats, next hands out the reader's own rows without copying.
    convert_ = !(image.format == wanted);
    rowBytes_ = minimumRowBytes(image.width, wanted.bitsPerPixel());
    if (convert_)
        row_.resize(rowBytes_);
}

const uint8_t* PageRows::next()
{
    const uint8_t* row = reader_.next();
    if (!row || !convert_)
        return row;
    convertRow(row, image_.format, row_.data(), wanted_, image_.width);
    return row_.data();
}

void PageRows::readInto(uint8_t* dst, size_t count)
{
    if (!convert_) {
        reader_.readRows(dst, count, rowBytes_);
        return;
    }
    for (size_t j = 0; j < count; ++j) {
        const uint8_t* row = reader_.next();
        // Rows that run out leave the rest of dst untouched.
        if (!row)
            return;
        convertRow(row, image_.format, dst + j * rowBytes_, wanted_, image_.width);
    }
}

std::vector<uint8_t> exifOrientationBlock(int orientation)
{
    const uint8_t o = uint8_t(orientation);
    // "II", 42, IFD0 at 8; one entry: tag 0x0112, SHORT, count 1, value;
    // no next IFD.
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
            o,   0,   0,  0, 0, 0, 0, 0};
}

std::optional<int> exifOrientation(const uint8_t* data, size_t size)
{
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0) {
        data += 6;
        size -= 6;
    }
    if (size < 8)
        return std::nullopt;
    const bool little = data[0] == 'I' && data[1] == 'I';
    if (!little && !(data[0] == 'M' && data[1] == 'M'))
        return std::nullopt;
    auto u16 = [&](size_t at) -> uint32_t {
        return little ? uint32_t(data[at] | data[at + 1] << 8) : uint32_t(data[at] << 8 | data[at + 1]);
    };
    auto u32 = [&](size_t at) -> uint64_t {
        return little ? (uint64_t(u16(at + 2)) << 16 | u16(at)) : (uint64_t(u16(at)) << 16 | u16(at + 2));
    };
    if (u16(2) != 42)
        return std::nullopt;
    const uint64_t ifd = u32(4);
    // The IFD offset must leave room for its entry count; entries running past the data end the
    // search.
    if (ifd + 2 > size)
        return std::nullopt;
    const uint32_t entries = u16(size_t(ifd));
    for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t at = ifd + 2 + uint64_t(i) * 12;
        if (at + 12 > size)
            break;
        // Only a SHORT entry counts; its value sits in the first two bytes of the entry's value
        // field.
        if (u16(size_t(at)) == 0x0112 && u16(size_t(at) + 2) == 3) {
            const uint32_t v = u16(size_t(at) + 8);
            // The first orientation entry decides: a value outside 1 to 8 answers none rather than
            // searching further.
            if (v >= 1 && v <= 8)
                return int(v);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

namespace {
std::atomic<uint64_t> gMaxDecodedBytes{uint64_t(8) << 30};
}

uint64_t maxDecodedBytes() { return gMaxDecodedBytes.load(); }
void setMaxDecodedBytes(uint64_t bytes) { gMaxDecodedBytes.store(bytes); }

std::shared_ptr<uint8_t> allocatePixels(uint64_t rowBytes, uint64_t rows)
{
    // Dividing avoids overflowing rows × rowBytes. With the 8 GiB default and rowBytes 4096, at
    // most 2,097,152 rows pass.
    if (rowBytes == 0 || rows == 0 || rows > maxDecodedBytes() / rowBytes)
        return nullptr;
    const uint64_t bytes = rowBytes * rows;
    uint8_t* p = new (std::nothrow) uint8_t[size_t(bytes)];
    if (!p)
        return nullptr;
    // The array deleter matches the new[] above.
    return std::shared_ptr<uint8_t>(p, std::default_delete<uint8_t[]>());
}

std::optional<double> usableDpi(const std::optional<double>& dpi)
{
    if (dpi && std::isfinite(*dpi) && *dpi > 0 && *dpi < 1e7)
        return dpi;
    return std::nullopt;
}

} // namespace ktimageio
