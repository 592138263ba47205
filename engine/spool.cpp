#include "spool.h"

#include "driver.h"
#include "engine_clock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) >= 8, "spool offsets need a 64-bit off_t");

SpoolFile gSpool;
std::string gSpoolFolder;
WorkerThread gWorker;
std::atomic<bool> gWorkerFailed{false};
uint64_t gLinesTaken = 0;
uint64_t gEmptyWaitCount = 0;
RawLineSource gWorkerLineSource;

namespace {

// Attempts per block: 11 reads (10 pauses of 100 ms), 11 pushes.
constexpr int kReadAttempts = 11;
constexpr uint32_t kReadRetryPauseMs = 100;
constexpr int kPushAttempts = 11;

// The longest a waiting thread sleeps before it looks again.
constexpr uint32_t kWorkerPollMs = 1000;

// Woken whenever a block is pushed and when a worker ends, so that the
// caller's thread, waiting for either, does not sleep out its full second.
// gEventCount counts those events; a waiter sleeps until it changes.
std::mutex gEventMutex;
std::condition_variable gEvent;
std::atomic<uint64_t> gEventCount{0};

void signalEvent()
{
    gEventCount.fetch_add(1);
    {
        std::lock_guard<std::mutex> guard(gEventMutex);
    }
    engineClock().notifyAll(gEvent);
}

// Sleeps up to ms, until an event newer than seenCount or until ready().
void waitForEvent(uint64_t seenCount, uint32_t ms, const std::function<bool()>& ready)
{
    std::unique_lock<std::mutex> lock(gEventMutex);
    engineClock().waitFor(gEvent, lock, ms,
                          [&] { return gEventCount.load() != seenCount || ready(); });
}

bool writeAll(int fd, const uint8_t* data, size_t length, uint64_t offset)
{
    while (length > 0) {
        ssize_t written = pwrite(fd, data, length, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= size_t(written);
        offset += uint64_t(written);
    }
    return true;
}

bool readAll(int fd, uint8_t* data, size_t length, uint64_t offset)
{
    while (length > 0) {
        ssize_t got = pread(fd, data, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) // an error, or the end of the file
            return false;
        data += got;
        length -= size_t(got);
        offset += uint64_t(got);
    }
    return true;
}

// closeSpool's work, with the spool's mutex held.
bool closeSpoolLocked(SpoolFile& spool)
{
    if (!spool.open)
        return true;
    const bool fifoCleared = blockListClear(spool.fifo);
    const bool freeCleared = blockListClear(spool.freeSlots);
    spool.queued.store(0);
    ::close(spool.fd);
    spool.fd = -1;
    spool.writeOffset = 0;
    ::unlink(spool.path.c_str());
    spool.open = false;
    return fifoCleared && freeCleared;
}

} // namespace

// ---------------------------------------------------------------------------
// Block lists.

bool blockListInit(BlockList& list)
{
    list.nodes.clear();
    list.valid = true;
    return true;
}

bool blockListPushBack(BlockList& list, SpoolRecord&& record)
{
    if (!list.valid)
        return false;
    try {
        list.nodes.push_back(std::move(record));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

SpoolRecord* blockListFirst(BlockList& list)
{
    if (!list.valid || list.nodes.empty())
        return nullptr;
    return &list.nodes.front();
}

bool blockListRemove(BlockList& list, const SpoolRecord* node)
{
    if (!list.valid || node == nullptr)
        return false;
    for (auto it = list.nodes.begin(); it != list.nodes.end(); ++it) {
        if (&*it == node) {
            list.nodes.erase(it);
            return true;
        }
    }
    return false;
}

bool blockListIsEmpty(const BlockList& list)
{
    return list.nodes.empty();
}

int64_t blockListCount(const BlockList& list)
{
    return list.valid ? int64_t(list.nodes.size()) : -1;
}

bool blockListClear(BlockList& list, const std::function<void(SpoolRecord&)>& fn)
{
    while (!list.nodes.empty()) {
        if (fn)
            fn(list.nodes.front());
        list.nodes.pop_front();
    }
    list.valid = false;
    return list.nodes.empty();
}

// ---------------------------------------------------------------------------
// The spool.

SpoolFile::~SpoolFile()
{
    closeSpool(*this);
}

void setSpoolFolder()
{
    gSpoolFolder = gWorkingFolder;
}

bool openSpool(SpoolFile& spool, uint32_t slotSize, const char* name)
{
    std::lock_guard<std::mutex> guard(spool.mutex);
    closeSpoolLocked(spool);
    if (gSpoolFolder.empty() || name == nullptr || *name == '\0' || slotSize == 0)
        return false;

    spool.writeOffset = 0;
    spool.slotSize = slotSize;
    spool.path = gSpoolFolder + "/" + name;

    // A stale entry (the last scan's file, or anything planted under the
    // name) is removed; the new file is created only if nothing is there,
    // and never through a symbolic link.
    int fd = createWorkingFile(spool.path.c_str(), /*readable=*/true);
    if (fd < 0)
        return false;

    spool.fd = fd;
    blockListInit(spool.fifo);
    blockListInit(spool.freeSlots);
    spool.queued.store(0);
    spool.open = true;
    return true;
}

bool closeSpool(SpoolFile& spool)
{
    std::lock_guard<std::mutex> guard(spool.mutex);
    return closeSpoolLocked(spool);
}

bool pushSpoolBlock(SpoolFile& spool, const void* block, uint32_t length)
{
    {
        std::lock_guard<std::mutex> guard(spool.mutex);
        if (!spool.open || block == nullptr || length == 0 || length > spool.slotSize)
            return false;
        const uint8_t* bytes = static_cast<const uint8_t*>(block);

        // The oldest freed slot, else a new one at the end of the file.
        SpoolRecord* freeSlot = blockListFirst(spool.freeSlots);
        const uint64_t offset = freeSlot ? freeSlot->fileOffset : spool.writeOffset;

        SpoolRecord record;
        record.length = length;
        if (writeAll(spool.fd, bytes, length, offset)) {
            record.inFile = true;
            record.fileOffset = offset;
        } else {
            // The file cannot take it (a full disk, say): keep the block in
            // memory; it is delivered in its turn all the same.
            record.block.reset(new (std::nothrow) uint8_t[length]);
            if (!record.block)
                return false;
            std::memcpy(record.block.get(), bytes, length);
        }

        const bool inFile = record.inFile;
        if (!blockListPushBack(spool.fifo, std::move(record)))
            return false;
        // The slot is taken only once its record is queued.
        if (inFile) {
            if (freeSlot)
                blockListRemove(spool.freeSlots, freeSlot);
            else
                spool.writeOffset += spool.slotSize;
        }
        spool.queued.fetch_add(1);
    }
    signalEvent();
    return true;
}

bool popSpoolBlock(SpoolFile& spool, void* destination, uint32_t capacity, uint32_t* delivered)
{
    std::lock_guard<std::mutex> guard(spool.mutex);
    if (!spool.open || destination == nullptr)
        return false;
    SpoolRecord* record = blockListFirst(spool.fifo);
    if (record == nullptr || record->length > capacity)
        return false;

    const uint32_t length = record->length;
    if (record->inFile) {
        // The slot is given back only after its block has been read, so a
        // block that could not be read is never overwritten.
        if (!readAll(spool.fd, static_cast<uint8_t*>(destination), length, record->fileOffset))
            return false;
        SpoolRecord freed;
        freed.inFile = true;
        freed.fileOffset = record->fileOffset;
        blockListPushBack(spool.freeSlots, std::move(freed)); // no memory: the slot is not reused
    } else {
        std::memcpy(destination, record->block.get(), length);
    }
    blockListRemove(spool.fifo, record);
    spool.queued.fetch_sub(1);
    if (delivered)
        *delivered = length;
    return true;
}

// ---------------------------------------------------------------------------
// The worker.

WorkerThread::~WorkerThread()
{
    if (thread.joinable()) {
        gCancelRequested.store(true);
        thread.join();
    }
}

bool startSpoolAndWorkerWith(const RawLineSource& source)
{
    if (isWorkerRunning(gWorker))
        return false;
    setSpoolFolder();
    if (!openSpool(gSpool, kSpoolSlotBytes, kSpoolFileName))
        return false;
    if (!startWorker(gWorker, source, gSession)) {
        closeSpool(gSpool);
        return false;
    }
    return true;
}

bool startWorker(WorkerThread& worker, const RawLineSource& source,
                 const SessionParameterBlock& block)
{
    if (!source || worker.running.load())
        return false;
    if (worker.thread.joinable()) // an ended worker that nobody stopped
        worker.thread.join();
    worker.running.store(true);
    try {
        // Started through the clock, which so counts the worker among the
        // engine's threads.
        worker.thread = engineClock().startThread(
            [&worker, source, block] { workerEntry(&worker, source, block); });
    } catch (...) {
        worker.running.store(false);
        return false;
    }
    return true;
}

bool stopWorker(WorkerThread& worker)
{
    while (worker.running.load())
        waitForEvent(gEventCount.load(), kWorkerPollMs, [&] { return !worker.running.load(); });
    worker.running.store(false);
    // The worker has finished its last step; joining also orders its last
    // use of the scanner before the caller's next one.
    if (worker.thread.joinable())
        worker.thread.join();
    return true;
}

bool clearWorkerRunning(WorkerThread& worker)
{
    worker.running.store(false);
    signalEvent();
    return true;
}

bool isWorkerRunning(const WorkerThread& worker)
{
    return worker.running.load();
}

bool waitWorkerIdle(WorkerThread& worker)
{
    while (worker.running.load())
        waitForEvent(gEventCount.load(), kWorkerPollMs, [&] { return !worker.running.load(); });
    return true;
}

void workerEntry(WorkerThread* worker, RawLineSource source, SessionParameterBlock block)
{
    spoolWorker(block, source);
    clearWorkerRunning(*worker); // the very last step
}

bool spoolWorker(const SessionParameterBlock& block, const RawLineSource& source)
{
    const uint64_t lineBytes = block.rawLineBytes;
    if (lineBytes == 0 || lineBytes > kSpoolSlotBytes || !source) {
        gWorkerFailed.store(true);
        return false;
    }
    const uint64_t linesPerBlock = kSpoolSlotBytes / lineBytes;

    // One buffer for the whole page, of one block (or the page, when that is
    // less); each push copies the block out of it.
    const size_t bufferBytes =
        size_t(std::min<uint64_t>(linesPerBlock, block.totalLines) * lineBytes);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufferBytes]);
    if (!buffer) {
        gWorkerFailed.store(true);
        return false;
    }

    uint64_t remaining = block.totalLines;
    while (remaining > 0 && !gCancelRequested.load()) {
        const uint32_t lines = uint32_t(std::min(linesPerBlock, remaining));

        bool read = false;
        for (int attempt = 0; attempt < kReadAttempts && !read; ++attempt) {
            if (attempt > 0)
                engineClock().sleepMs(kReadRetryPauseMs);
            read = source(buffer.get(), bufferBytes, int32_t(lines), uint32_t(lineBytes)) == kLinesOk;
        }
        if (!read) {
            gWorkerFailed.store(true);
            return false;
        }

        bool pushed = false;
        for (int attempt = 0; attempt < kPushAttempts && !pushed; ++attempt)
            pushed = pushSpoolBlock(gSpool, buffer.get(), uint32_t(lines * lineBytes));
        if (!pushed) {
            // The reader must learn that no more blocks will come.
            gWorkerFailed.store(true);
            return false;
        }

        remaining -= lines;
    }
    return true;
}

bool waitSpoolBlock(void* destination, uint64_t rawLineBytes, uint64_t lineCount,
                    uint32_t* delivered)
{
    const uint64_t wanted = rawLineBytes * lineCount;
    if (rawLineBytes == 0 || lineCount == 0 || lineCount > std::numeric_limits<uint32_t>::max() ||
        wanted / lineCount != rawLineBytes || wanted > std::numeric_limits<uint32_t>::max())
        return false;
    const uint32_t capacity = uint32_t(wanted);

    uint32_t got = 0;
    for (;;) {
        const uint64_t seen = gEventCount.load();
        if (popSpoolBlock(gSpool, destination, capacity, &got))
            break;
        waitForEvent(seen, kWorkerPollMs, [] { return !gWorker.running.load(); });
        if (!isWorkerRunning(gWorker)) {
            // The worker has ended: a block it pushed last is still found;
            // otherwise none will ever come.
            if (popSpoolBlock(gSpool, destination, capacity, &got))
                break;
            return false;
        }
    }
    gLinesTaken += got / rawLineBytes;
    if (delivered)
        *delivered = got;
    return true;
}
