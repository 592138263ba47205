// The spool between the scanner and the line reader, and the worker thread
// that fills it.
//
// While a scan runs, a worker thread reads the page's raw lines from the
// scanner in blocks of at most 1 MiB and pushes each block into the spool;
// the caller's thread pops the blocks in order. The spool is a first-in,
// first-out list of records whose blocks lie in 1 MiB slots of the file
// "KT6581.tmp" in the working folder, or in memory when the file cannot take
// a block. Slots given back by pops are reused oldest first; a new slot is
// added at the end of the file only when no freed slot waits.
//
// Threads: the spool's mutex is held for the whole of each push and pop,
// file I/O included. The flags the two threads share (the worker's running
// flag, gWorkerFailed, gCancelRequested from session.h) are atomics. The
// reader's and finishScan's waits for the worker sleep up to a second, but
// wake as soon as a block arrives or the worker ends.
#pragma once

#include "session.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Bytes per spool slot: one block.
inline constexpr uint32_t kSpoolSlotBytes = 1048576;

// Name of the spool file in the working folder.
inline constexpr const char* kSpoolFileName = "KT6581.tmp";

// ---------------------------------------------------------------------------
// Records and lists.

// Where one block of the spool lies: in a slot of the spool file (inFile,
// fileOffset) or in memory owned by the record (block).
struct SpoolRecord {
    bool inFile = false;
    uint64_t fileOffset = 0;
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> block;
};

// A first-in, first-out list of records. Operations that change the list
// refuse it while it is not valid (before blockListInit, after
// blockListClear).
struct BlockList {
    bool valid = false;
    std::list<SpoolRecord> nodes;
};

bool blockListInit(BlockList& list);
// Appends record as the new tail; false for an invalid list or when no
// memory can be had for the node.
bool blockListPushBack(BlockList& list, SpoolRecord&& record);
// The head, or null when the list is empty or invalid.
SpoolRecord* blockListFirst(BlockList& list);
// Unlinks node and frees it (with a memory record's block).
bool blockListRemove(BlockList& list, const SpoolRecord* node);
bool blockListIsEmpty(const BlockList& list);
// The node count; -1 for an invalid list.
int64_t blockListCount(const BlockList& list);
// Calls fn on each node from the head (when fn is given), removes it, and
// leaves the list invalid. Answers whether the list ended empty.
bool blockListClear(BlockList& list, const std::function<void(SpoolRecord&)>& fn = {});

// ---------------------------------------------------------------------------
// The spool.

struct SpoolFile {
    bool open = false;          // between a successful openSpool and closeSpool
    int fd = -1;                // the spool file, opened for reading and writing
    uint64_t writeOffset = 0;   // offset of the next new slot
    uint32_t slotSize = 0;      // bytes per slot
    std::string path;           // gSpoolFolder + "/" + the file name
    BlockList fifo;             // blocks waiting, oldest first
    BlockList freeSlots;        // file slots given back by pops, oldest first
    std::atomic<uint32_t> queued{0}; // records in fifo, readable without the mutex
    std::mutex mutex;           // guards everything above during push, pop, open, close

    SpoolFile() = default;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile();
};

extern SpoolFile gSpool;

// Copy of the working folder, taken when the spool starts.
extern std::string gSpoolFolder;

// Copies gWorkingFolder into gSpoolFolder.
void setSpoolFolder();

// Opens the spool with the given slot size, its file named name in
// gSpoolFolder. A stale entry of that name is removed first, and the file is
// created exclusively, without following a symbolic link, with mode 0600.
// An open spool is closed first. False when the file cannot be created.
bool openSpool(SpoolFile& spool, uint32_t slotSize, const char* name);

// Drops every waiting block, closes and deletes the file. Closing a spool
// that is not open answers true.
bool closeSpool(SpoolFile& spool);

// Stores a copy of the block (at most one slot long) and appends its record.
// When the file cannot take the block it is kept in memory. False when the
// spool is not open, the block is too long or no memory can be had.
bool pushSpoolBlock(SpoolFile& spool, const void* block, uint32_t length);

// Copies the oldest block into destination, which holds capacity bytes, and
// drops its record; *delivered (when given) receives the block's length.
// False, with nothing dropped, when the spool is empty or not open, when the
// block is longer than capacity, or when its slot cannot be read (the block
// stays first in line and its slot stays taken).
bool popSpoolBlock(SpoolFile& spool, void* destination, uint32_t capacity,
                   uint32_t* delivered = nullptr);

// ---------------------------------------------------------------------------
// The worker.

// Reads lineCount raw lines of lineBytes bytes into buffer, which holds
// capacity bytes; answers kLinesOk (driver.h) on success. The driver's
// readLines in a scan.
using RawLineSource =
    std::function<int(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes)>;

struct WorkerThread {
    std::thread thread;
    std::atomic<bool> running{false}; // from startWorker until the worker's last step

    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // A worker still held at the end (no stopWorker) is asked to stop after
    // its current block and joined.
    ~WorkerThread();
};

extern WorkerThread gWorker;

// Set by the worker when it gives up: a block could not be read after 11
// attempts, could not be stored after 11 attempts, or the worker could not
// get its block buffer.
extern std::atomic<bool> gWorkerFailed;

// Lines popped so far in the scan (caller's thread only).
extern uint64_t gLinesTaken;

// The reader's count of fruitless waits in the scan (caller's thread only).
extern uint64_t gEmptyWaitCount;

// The source the worker of the next scan reads from; when empty the worker
// reads with the driver's readLines. Tests set it before a scan starts.
extern RawLineSource gWorkerLineSource;

// Starts the spool and the worker for a scan of gSession: setSpoolFolder,
// openSpool(gSpool, 1 MiB, "KT6581.tmp"), startWorker. False, with the spool
// closed and no worker, when either cannot be started.
bool startSpoolAndWorker();

// startSpoolAndWorker with the worker reading from source.
bool startSpoolAndWorkerWith(const RawLineSource& source);

// Sets running and starts a thread that runs spoolWorker on a copy of block
// with source. False when a worker is still running or the thread cannot be
// created (running cleared again).
bool startWorker(WorkerThread& worker, const RawLineSource& source,
                 const SessionParameterBlock& block);

// Waits until the worker has ended, then joins its thread. Always true.
bool stopWorker(WorkerThread& worker);

bool clearWorkerRunning(WorkerThread& worker);
bool isWorkerRunning(const WorkerThread& worker);

// Waits until the worker is no longer running; always true.
bool waitWorkerIdle(WorkerThread& worker);

// The worker's thread function: spoolWorker, then clears running.
void workerEntry(WorkerThread* worker, RawLineSource source, SessionParameterBlock block);

// Reads the page of block (totalLines lines of rawLineBytes bytes) from
// source in blocks of 1 MiB / rawLineBytes lines and pushes each into gSpool,
// until the page is done or gCancelRequested is set. A read is tried 11
// times, 100 ms apart; a push 11 times at once. When either gives up,
// gWorkerFailed is set and the worker ends. Answers whether the whole page
// (or everything until the cancel) was pushed.
bool spoolWorker(const SessionParameterBlock& block, const RawLineSource& source);

// Pops the next block of lineCount lines of rawLineBytes bytes into
// destination (which holds at least that many bytes), waiting while the
// worker runs. When the worker has ended and a last pop finds nothing,
// answers false at once. *delivered (when given) receives the block's
// length; gLinesTaken grows by the lines it held.
bool waitSpoolBlock(void* destination, uint64_t rawLineBytes, uint64_t lineCount,
                    uint32_t* delivered = nullptr);
