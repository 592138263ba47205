// The spool (slots, memory fallback, file safety, 64-bit offsets) and the
// worker thread that fills it (blocks, read retries, cancel, failure).
#include "spool.h"

#include "driver.h"
#include "engine_clock.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i of the result is tag + 7·i modulo 256, so blocks built with different tags differ. For
// example, tag 1 gives 1, 8, 15, … and wraps at i = 37 to 260 − 256 = 4.
Bytes pattern(uint8_t tag, size_t length)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = uint8_t(tag + i * 7);
    return b;
}

// Walks the queue from the front and lists each record's slot offset in the file. A record held in
// memory is listed as the all-ones value that kInMemory names, so one vector shows both the order
// and the storage of every queued block.
std::vector<uint64_t> queuedOffsets(SpoolFile& spool)
{
    std::vector<uint64_t> offsets;
    for (const SpoolRecord& r : spool.fifo.nodes)
        offsets.push_back(r.inFile ? r.fileOffset : ~uint64_t(0));
    return offsets;
}

constexpr uint64_t kInMemory = ~uint64_t(0);
// Every block takes a whole slot whatever its length, so expected offsets are multiples of this.
constexpr uint64_t kSlot = kSpoolSlotBytes;

// Puts another descriptor of the spool file, opened with flags, in place of
// the spool's own: O_RDONLY makes every slot write fail, O_WRONLY every slot
// read, O_RDWR mends both.
void reopenSpoolFile(SpoolFile& spool, int flags)
{
    int fd = ::open(spool.path.c_str(), flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // dup2 swaps the open file behind the spool's own descriptor number, so the spool keeps using
    // spool.fd unchanged. The temporary descriptor is then surplus, because the duplicate holds
    // the file.
    ASSERT_GE(::dup2(fd, spool.fd), 0);
    ::close(fd);
}

// Pops into a buffer as large as a slot and trims it to the length the spool reports. An empty
// result stands for a failed pop, including a pop from an empty queue.
Bytes popped(SpoolFile& spool)
{
    Bytes out(kSpoolSlotBytes);
    uint32_t got = 0;
    if (!popSpoolBlock(spool, out.data(), uint32_t(out.size()), &got))
        return {};
    out.resize(got);
    return out;
}

// Each test runs with the virtual clock installed and the temporary folder as working folder.
// setSpoolFolder runs after setWorkingFolder, and the file test expects spool.path to be
// temp.file(kSpoolFileName).
class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(temp.path().empty());
        setWorkingFolder(temp.path().c_str());
        setSpoolFolder();
    }
    // Clears the working folder so no later test starts with this test's temporary folder.
    void TearDown() override { setWorkingFolder(""); }

    VirtualClock clock;
    // Declared after clock because it is built from it; members are constructed in declaration
    // order.
    ScopedEngineClock scopedClock{clock};
    TempFolder temp;
    SpoolFile spool;
};

// Pops free slots 0 and then 1 in that order; the next pushes take them back in the same order
// before the file grows.
TEST_F(SpoolTest, FreedSlotsAreReusedOldestFirst)
{
    ASSERT_TRUE(openSpool(spool, kSpoolSlotBytes, kSpoolFileName));
    const Bytes a = pattern(1, 1000), b = pattern(2, 2000), c = pattern(3, kSpoolSlotBytes);
    ASSERT_TRUE(pushSpoolBlock(spool, a.data(), uint32_t(a.size())));
    ASSERT_TRUE(pushSpoolBlock(spool, b.data(), uint32_t(b.size())));
    ASSERT_TRUE(pushSpoolBlock(spool, c.data(), uint32_t(c.size())));
    // Blocks of 1000 and 2000 bytes still advance the next offset by a full kSlot each.
    EXPECT_EQ(queuedOffsets(spool), (std::vector<uint64_t>{0, kSlot, 2 * kSlot}));

    EXPECT_EQ(popped(spool), a);
    EXPECT_EQ(popped(spool), b);

    const Bytes d = pattern(4, 4000), e = pattern(5, 5000), f = pattern(6, 6000);
    ASSERT_TRUE(pushSpoolBlock(spool, d.data(), uint32_t(d.size())));
    ASSERT_TRUE(pushSpoolBlock(spool, e.data(), uint32_t(e.size())));
    ASSERT_TRUE(pushSpoolBlock(spool, f.data(), uint32_t(f.size())));
    // d and e reuse slots 0 and 1, oldest freed first. f finds no free slot and gets a new one at
    // 3·kSlot, while c still holds 2·kSlot at the front.
    EXPECT_EQ(queuedOffsets(spool), (std::vector<uint64_t>{2 * kSlot, 0, kSlot, 3 * kSlot}));

    EXPECT_EQ(popped(spool), c);
    EXPECT_EQ(popped(spool), d);
    EXPECT_EQ(popped(spool), e);
    EXPECT_EQ(popped(spool), f);
    EXPECT_TRUE(popped(spool).empty()); // empty: false at once
}

TEST_F(SpoolTest, RefusesWhatDoesNotFit)
{
    Bytes big = pattern(1, kSpoolSlotBytes + 1);
    // Passes only 10 bytes, well within a slot, so the refusal comes from the closed spool alone.
    EXPECT_FALSE(pushSpoolBlock(spool, big.data(), 10)); // not open
    ASSERT_TRUE(openSpool(spool, kSpoolSlotBytes, kSpoolFileName));
    // One byte more than a slot can hold.
    EXPECT_FALSE(pushSpoolBlock(spool, big.data(), uint32_t(big.size())));
    EXPECT_FALSE(pushSpoolBlock(spool, nullptr, 10));

    // A 3000-byte prefix of big fits and is queued.
    ASSERT_TRUE(pushSpoolBlock(spool, big.data(), 3000));
    Bytes small(2999);
    // The buffer is one byte short of the waiting block, so the pop is refused rather than
    // truncated.
    EXPECT_FALSE(popSpoolBlock(spool, small.data(), uint32_t(small.size())));
    EXPECT_EQ(blockListCount(spool.fifo), 1); // still first in line
    // A slot-sized buffer then gets exactly the 3000 bytes, unchanged by the refused attempt.
    EXPECT_EQ(popped(spool), Bytes(big.begin(), big.begin() + 3000));
}

TEST_F(SpoolTest, BlockKeptInMemoryWhenTheFileCannotTakeIt)
{
    ASSERT_TRUE(openSpool(spool, kSpoolSlotBytes, kSpoolFileName));
    const Bytes a = pattern(1, 1000), b = pattern(2, 2000), c = pattern(3, 3000);
    const Bytes d = pattern(4, 4000), e = pattern(5, 5000);
    ASSERT_TRUE(pushSpoolBlock(spool, a.data(), uint32_t(a.size())));

    // With a read-only descriptor the slot write fails, yet the push still answers true and keeps
    // b in memory.
    reopenSpoolFile(spool, O_RDONLY);
    ASSERT_TRUE(pushSpoolBlock(spool, b.data(), uint32_t(b.size())));
    reopenSpoolFile(spool, O_RDWR);
    // c takes kSlot, the next slot after a's.
    ASSERT_TRUE(pushSpoolBlock(spool, c.data(), uint32_t(c.size())));
    // The block in memory took no slot.
    EXPECT_EQ(queuedOffsets(spool), (std::vector<uint64_t>{0, kInMemory, kSlot}));

    EXPECT_EQ(popped(spool), a); // slot 0 freed
    reopenSpoolFile(spool, O_RDONLY);
    // The write of d into the freed slot 0 fails, so d is kept in memory too.
    ASSERT_TRUE(pushSpoolBlock(spool, d.data(), uint32_t(d.size())));
    reopenSpoolFile(spool, O_RDWR);
    // The failed write left the freed slot waiting for the next block.
    ASSERT_TRUE(pushSpoolBlock(spool, e.data(), uint32_t(e.size())));
    // The queue holds b (memory), c (kSlot), d (memory) and e, which went into slot 0.
    EXPECT_EQ(queuedOffsets(spool), (std::vector<uint64_t>{kInMemory, kSlot, kInMemory, 0}));

    EXPECT_EQ(popped(spool), b);
    EXPECT_EQ(popped(spool), c);
    EXPECT_EQ(popped(spool), d);
    EXPECT_EQ(popped(spool), e);
}

TEST_F(SpoolTest, BlockThatCannotBeReadKeepsItsPlaceAndItsSlot)
{
    ASSERT_TRUE(openSpool(spool, kSpoolSlotBytes, kSpoolFileName));
    const Bytes a = pattern(1, 1000), b = pattern(2, 2000), c = pattern(3, 3000);
    ASSERT_TRUE(pushSpoolBlock(spool, a.data(), uint32_t(a.size())));
    ASSERT_TRUE(pushSpoolBlock(spool, b.data(), uint32_t(b.size())));

    // A write-only descriptor makes reading a's slot fail, so the pop reports failure.
    reopenSpoolFile(spool, O_WRONLY);
    EXPECT_TRUE(popped(spool).empty());
    // Both blocks stay queued, and a's slot is not put on the free list while a still waits in it.
    EXPECT_EQ(blockListCount(spool.fifo), 2);
    EXPECT_EQ(blockListCount(spool.freeSlots), 0);
    // A new block must not overwrite the one that is still waiting.
    ASSERT_TRUE(pushSpoolBlock(spool, c.data(), uint32_t(c.size())));
    // c goes to a new slot at 2·kSlot instead of overwriting slot 0.
    EXPECT_EQ(queuedOffsets(spool), (std::vector<uint64_t>{0, kSlot, 2 * kSlot}));

    // With reading possible again, a comes out of its kept slot first and the order is unchanged.
    reopenSpoolFile(spool, O_RDWR);
    EXPECT_EQ(popped(spool), a);
    EXPECT_EQ(popped(spool), b);
    EXPECT_EQ(popped(spool), c);
}

TEST_F(SpoolTest, SlotsLieBeyondFourGibibytes)
{
    ASSERT_TRUE(openSpool(spool, kSpoolSlotBytes, kSpoolFileName));
    // 5 << 30 is 5,368,709,120, above what 32 bits can hold, so offsets and file positions must be
    // 64-bit.
    const uint64_t far = 5ull << 30; // a sparse file: nothing is written below
    // Sets the next new-slot offset directly, so the first push lands at far.
    spool.writeOffset = far;
    const Bytes a = pattern(9, 4096), b = pattern(10, 100);
    ASSERT_TRUE(pushSpoolBlock(spool, a.data(), uint32_t(a.size())));
    ASSERT_TRUE(pushSpoolBlock(spool, b.data(), uint32_t(b.size())));
    EXPECT_EQ(queuedOffsets(spool), (std::vector<uint64_t>{far, far + kSlot}));
    EXPECT_EQ(popped(spool), a);
    EXPECT_EQ(popped(spool), b);
    struct stat info;
    ASSERT_EQ(stat(spool.path.c_str(), &info), 0);
    // The file ends at the last byte written, which is b's 100 bytes at far + kSlot. Popping a did
    // not shrink it, and b's write did not pad out its whole slot.
    EXPECT_EQ(uint64_t(info.st_size), far + kSlot + b.size());
}

TEST_F(SpoolTest, FileIsCreatedPrivatelyInPlaceOfAnyStaleEntry)
{
    const std::string path = temp.file(kSpoolFileName);
    const std::string victim = temp.file("victim");
    std::ofstream(victim) << "keep";
    // Puts a symbolic link at the spool path, pointing at a file whose contents must survive.
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);

    // The open replaces the link rather than writing through it. The checks below show victim
    // unchanged, and lstat, which does not follow links, shows a regular file with mode 0600.
    ASSERT_TRUE(openSpool(spool, kSpoolSlotBytes, kSpoolFileName));
    EXPECT_EQ(spool.path, path);
    const Bytes a = pattern(1, 1000);
    ASSERT_TRUE(pushSpoolBlock(spool, a.data(), uint32_t(a.size())));

    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Closing drops the waiting block (file and memory) and deletes the file;
    // closing again, or a spool never opened, answers true.
    reopenSpoolFile(spool, O_RDONLY);
    // The descriptor is read-only now, so this second block waits in memory while the first waits
    // in the file.
    ASSERT_TRUE(pushSpoolBlock(spool, a.data(), uint32_t(a.size())));
    EXPECT_TRUE(closeSpool(spool));
    // lstat fails because the close removed the file.
    EXPECT_NE(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(closeSpool(spool));
    SpoolFile never;
    EXPECT_TRUE(closeSpool(never));

    // The next scan starts with an empty file.
    ASSERT_TRUE(openSpool(spool, kSpoolSlotBytes, kSpoolFileName));
    // Nothing from before the close is waiting in the reopened spool.
    EXPECT_TRUE(popped(spool).empty());
    ASSERT_TRUE(pushSpoolBlock(spool, a.data(), uint32_t(a.size())));
    // Slot numbering starts again at 0.
    EXPECT_EQ(queuedOffsets(spool), (std::vector<uint64_t>{0}));
}

TEST_F(SpoolTest, NoFileWhereTheFolderCannotHoldOne)
{
    // The folders are an empty string, a folder that does not exist, and a 5000-character name
    // under the temporary folder.
    for (const std::string& folder :
         {std::string(), temp.file("missing"), temp.path() + "/" + std::string(5000, 'k')}) {
        // Traces the folder's length, which tells the three cases apart in a failure message.
        SCOPED_TRACE(folder.size());
        gSpoolFolder = folder;
        EXPECT_FALSE(openSpool(spool, kSpoolSlotBytes, kSpoolFileName));
        EXPECT_FALSE(spool.open);
        // Closing a spool that never opened still answers true.
        EXPECT_TRUE(closeSpool(spool));
    }
}

// ---------------------------------------------------------------------------
// The worker.

inline uint8_t lineByte(uint64_t line, uint64_t j)
{
    return uint8_t(line * 13 + j * 7);
}

// Stands in for the scanner: hands out the page's lines in order, with
// failures, a gate and a cancel on request.
class FakeLineSource {
public:
    // lineBytes_ is the only line length read will accept.
    explicit FakeLineSource(uint64_t lineBytes) : lineBytes_(lineBytes) {}

    // The returned function captures this, so the FakeLineSource must outlive any worker using it.
    // The fixture's TearDown stops the worker before its members are destroyed.
    RawLineSource source()
    {
        return [this](void* buffer, size_t capacity, int32_t lines, uint32_t lineBytes) {
            return read(buffer, capacity, lines, lineBytes);
        };
    }

    std::atomic<int> failuresLeft{0};    // the next calls that fail
    std::atomic<int> cancelAfterReads{0}; // sets gCancelRequested after this many reads
    std::atomic<bool> gateOpen{true};    // while false, a read waits
    // Counts every call, including failed calls and calls that waited at the gate.
    std::atomic<int> calls{0};

    // Returns a copy taken under the lock, because the worker thread appends while tests read.
    std::vector<uint32_t> requested()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return requested_;
    }

private:
    // Counts the call first and then waits at the gate. A scheduled failure is consumed before the
    // arguments are checked, so each failure uses up exactly one call.
    int read(void* buffer, size_t capacity, int32_t lineCount, uint32_t lineBytes)
    {
        calls.fetch_add(1);
        while (!gateOpen.load())
            std::this_thread::yield();
        if (failuresLeft.load() > 0) {
            failuresLeft.fetch_sub(1);
            return kLinesFailed;
        }
        // Refuses a count of zero or less, a line length other than the configured one, and a
        // request larger than the buffer. The product is taken in 64 bits, so it cannot wrap.
        if (lineCount <= 0 || lineBytes != lineBytes_ || uint64_t(lineCount) * lineBytes > capacity)
            return kLinesFailed;
        const uint32_t lines = uint32_t(lineCount);
        uint8_t* out = static_cast<uint8_t*>(buffer);
        // Lines are numbered from nextLine_, so successive reads continue the page instead of
        // restarting it.
        for (uint32_t i = 0; i < lines; ++i)
            for (uint64_t j = 0; j < lineBytes_; ++j)
                out[i * lineBytes_ + j] = lineByte(nextLine_ + i, j);
        nextLine_ += lines;
        // Only requested_ and the cancel check need the lock; nextLine_ is touched by the worker
        // thread alone.
        std::lock_guard<std::mutex> guard(mutex_);
        requested_.push_back(lines);
        // The size is at least 1 after the push, so the default cancelAfterReads of 0 never sets
        // the cancel. A value of 2 sets it inside the second successful read.
        if (int(requested_.size()) == cancelAfterReads.load())
            gCancelRequested.store(true);
        return kLinesOk;
    }

    const uint64_t lineBytes_;
    uint64_t nextLine_ = 0; // worker thread only
    std::mutex mutex_;
    std::vector<uint32_t> requested_;
};

// Waits (in real time, briefly) until the worker has ended, without moving
// the virtual clock.
bool workerEnds()
{
    // The 60-second real-time limit keeps a hung worker from hanging the test. The result tells
    // whether the worker actually stopped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (isWorkerRunning(gWorker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !isWorkerRunning(gWorker);
}

class WorkerTest : public ::testing::Test {
protected:
    static constexpr uint64_t kLineBytes = 23328; // colour at 600 dpi: 44 lines a block
    // A full block is 44 × 23328 = 1,026,432 bytes.
    static constexpr uint64_t kLinesPerBlock = 44;

    void SetUp() override
    {
        ASSERT_FALSE(temp.path().empty());
        setWorkingFolder(temp.path().c_str());
        // A window of 100 lines at 600 dpi colour.
        ASSERT_TRUE(setScanParameters(0, 600, 600, 0, 0, 1000, 100, 10, 0));
        // If the derived length differed, the fake source would refuse every read at its length
        // check.
        ASSERT_EQ(gSession.rawLineBytes, kLineBytes);
        // These globals outlive each test, so every test starts with them cleared.
        gCancelRequested.store(false);
        gWorkerFailed.store(false);
        gLinesTaken = 0;
    }
    void TearDown() override
    {
        // Opens the gate first, so a worker blocked inside read can return and stopWorker can join
        // it.
        gateOpen();
        EXPECT_TRUE(stopWorker(gWorker));
        EXPECT_FALSE(gWorker.thread.joinable());
        EXPECT_TRUE(closeSpool(gSpool));
        gCancelRequested.store(false);
        gWorkerFailed.store(false);
        gWorkerLineSource = nullptr;
        setWorkingFolder("");
    }
    void gateOpen() { lines.gateOpen.store(true); }

    // The next block from the spool, waiting for the worker.
    Bytes nextBlock(uint64_t lineCount)
    {
        // The buffer holds lineCount lines. waitSpoolBlock gets the line length and count, and an
        // empty result means it answered false.
        Bytes out(kLineBytes * lineCount);
        uint32_t got = 0;
        if (!waitSpoolBlock(out.data(), kLineBytes, lineCount, &got))
            return {};
        out.resize(got);
        return out;
    }

    // Requires exactly count lines, then compares every 97th byte of each line with lineByte,
    // starting at absolute line first. That is 241 samples per 23328-byte line.
    static bool holdsLines(const Bytes& block, uint64_t first, uint64_t count)
    {
        if (block.size() != count * kLineBytes)
            return false;
        for (uint64_t i = 0; i < count; ++i)
            for (uint64_t j = 0; j < kLineBytes; j += 97)
                if (block[i * kLineBytes + j] != lineByte(first + i, j))
                    return false;
        return true;
    }

    VirtualClock clock;
    ScopedEngineClock scopedClock{clock};
    TempFolder temp;
    FakeLineSource lines{kLineBytes};
};

TEST_F(WorkerTest, DeliversThePageInBlocksThroughTheSpoolFile)
{
    lines.gateOpen.store(false); // the reader waits for the first block
    // Uses the global source, which startSpoolAndWorker picks up, while the other tests pass
    // theirs to startSpoolAndWorkerWith.
    gWorkerLineSource = lines.source();
    ASSERT_TRUE(startSpoolAndWorker());
    EXPECT_TRUE(isWorkerRunning(gWorker));
    struct stat info;
    // The spool file exists as soon as the worker has started.
    EXPECT_EQ(lstat(temp.file(kSpoolFileName).c_str(), &info), 0);
    // Opens the gate after 5 ms, so the first nextBlock really waits for the worker.
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        gateOpen();
    });

    EXPECT_TRUE(holdsLines(nextBlock(44), 0, 44));
    EXPECT_TRUE(holdsLines(nextBlock(44), 44, 44));
    // The 100-line window splits as 44 + 44 + 12; the last block is shorter.
    EXPECT_TRUE(holdsLines(nextBlock(12), 88, 12));
    opener.join();
    EXPECT_EQ(gLinesTaken, 100u);
    EXPECT_EQ(lines.requested(), (std::vector<uint32_t>{44, 44, 12}));

    // The page is done: asking for more answers false at once.
    ASSERT_TRUE(workerEnds());
    // After the worker has ended, the request returns without recording any idle time on the
    // virtual clock.
    const uint64_t idleBefore = clock.idleUs();
    EXPECT_TRUE(nextBlock(44).empty());
    EXPECT_EQ(clock.idleUs(), idleBefore);
    EXPECT_FALSE(gWorkerFailed.load());

    EXPECT_TRUE(stopWorker(gWorker));
    EXPECT_TRUE(closeSpool(gSpool));
    // Closing the spool deletes its file.
    EXPECT_NE(lstat(temp.file(kSpoolFileName).c_str(), &info), 0);
}

TEST_F(WorkerTest, ReaderWaitingForAWorkerThatEndsIsReleased)
{
    // A one-block page whose eleven reads all fail, so the worker gives up while the reader waits.
    gSession.totalLines = 44;
    lines.gateOpen.store(false);
    lines.failuresLeft.store(11);
    ASSERT_TRUE(startSpoolAndWorkerWith(lines.source()));
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        gateOpen();
    });
    // The reader, already waiting behind the closed gate, gets an empty answer once the worker has
    // failed.
    EXPECT_TRUE(nextBlock(44).empty());
    opener.join();
    EXPECT_FALSE(isWorkerRunning(gWorker));
    EXPECT_TRUE(gWorkerFailed.load());
}

// The scheduled read failures; whether the worker ends failed; the expected number of read calls;
// and the blocks left queued.
struct RetryCase {
    int failures;
    bool workerFails;
    int calls;
    size_t blocksPushed;
};

class WorkerRetries : public WorkerTest, public ::testing::WithParamInterface<RetryCase> {};

// With 10 failures, the eleventh try succeeds: 10 failed calls plus reads of 44, 44 and 12 lines
// make 13 calls and 3 blocks. With 11 failures, all 11 calls fail and nothing is queued. Both
// cases pause ten times, since no pause follows the last failing try.
TEST_P(WorkerRetries, ReadIsTriedElevenTimesTenthOfASecondApart)
{
    const RetryCase c = GetParam();
    lines.failuresLeft.store(c.failures);
    ASSERT_TRUE(startSpoolAndWorkerWith(lines.source()));
    ASSERT_TRUE(workerEnds());

    EXPECT_EQ(gWorkerFailed.load(), c.workerFails);
    EXPECT_EQ(lines.calls.load(), c.calls);
    EXPECT_EQ(size_t(blockListCount(gSpool.fifo)), c.blocksPushed);
    // Ten pauses of 100 ms, in simulated time only.
    EXPECT_EQ(clock.idleUs(), 10 * 100000u);
    if (!c.workerFails) {
        EXPECT_TRUE(holdsLines(nextBlock(44), 0, 44));
    }
}

INSTANTIATE_TEST_SUITE_P(TenAndElevenFailures, WorkerRetries,
                         ::testing::Values(RetryCase{10, false, 13, 3}, RetryCase{11, true, 11, 0}),
                         [](const auto& info) {
                             // Names the cases 10Failures and 11Failures.
                             return std::to_string(info.param.failures) + "Failures";
                         });

TEST_F(WorkerTest, StopsAtTheNextBlockWhenCancelled)
{
    // The cancel is set inside the second read. The worker still queues that block and stops
    // before a third read, without counting as failed.
    lines.cancelAfterReads.store(2);
    ASSERT_TRUE(startSpoolAndWorkerWith(lines.source()));
    ASSERT_TRUE(workerEnds());
    EXPECT_EQ(lines.requested(), (std::vector<uint32_t>{44, 44}));
    EXPECT_EQ(blockListCount(gSpool.fifo), 2);
    EXPECT_FALSE(gWorkerFailed.load());
}

TEST_F(WorkerTest, ReadsNothingForAnEmptyOrCancelledPage)
{
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled);
        // Either a page of zero lines, or a 100-line page already cancelled before the start.
        gSession.totalLines = cancelled ? 100 : 0;
        gCancelRequested.store(cancelled);
        ASSERT_TRUE(startSpoolAndWorkerWith(lines.source()));
        ASSERT_TRUE(workerEnds());
        // Stopping and closing on each pass lets the second pass start a fresh worker and spool.
        EXPECT_TRUE(stopWorker(gWorker));
        EXPECT_EQ(lines.calls.load(), 0);
        EXPECT_EQ(blockListCount(gSpool.fifo), 0);
        EXPECT_FALSE(gWorkerFailed.load());
        EXPECT_TRUE(closeSpool(gSpool));
    }
}

TEST_F(WorkerTest, BlockThatCannotBeStoredFailsTheWorker)
{
    // No spool open: every push fails.
    ASSERT_TRUE(startWorker(gWorker, lines.source(), gSession));
    ASSERT_TRUE(workerEnds());
    EXPECT_TRUE(gWorkerFailed.load());
    // One read succeeds; its push fails, and the worker stops without reading again.
    EXPECT_EQ(lines.calls.load(), 1);
    EXPECT_TRUE(nextBlock(44).empty());
}

TEST_F(WorkerTest, PageWithoutLineLengthFailsTheWorker)
{
    // Zero line length: the worker fails before any read call.
    gSession.rawLineBytes = 0;
    ASSERT_TRUE(startSpoolAndWorkerWith(lines.source()));
    ASSERT_TRUE(workerEnds());
    EXPECT_TRUE(gWorkerFailed.load());
    EXPECT_EQ(lines.calls.load(), 0);
}

TEST_F(WorkerTest, OneWorkerAtATime)
{
    lines.gateOpen.store(false);
    ASSERT_TRUE(startSpoolAndWorkerWith(lines.source()));
    // Both a second combined start and a bare worker start are refused while the first worker is
    // blocked at the gate.
    EXPECT_FALSE(startSpoolAndWorkerWith(lines.source()));
    EXPECT_FALSE(startWorker(gWorker, lines.source(), gSession));
    gateOpen();
    EXPECT_TRUE(stopWorker(gWorker));
    EXPECT_FALSE(isWorkerRunning(gWorker));
    // The three requests are the single page of 44, 44 and 12 lines; the refused starts added no
    // reads.
    EXPECT_EQ(lines.requested().size(), 3u);
}

TEST_F(WorkerTest, NothingWaitsWhenNoWorkerWasStarted)
{
    EXPECT_TRUE(stopWorker(gWorker));
    EXPECT_TRUE(waitWorkerIdle(gWorker));
    EXPECT_TRUE(nextBlock(44).empty());
    // No call waited on the virtual clock.
    EXPECT_EQ(clock.idleUs(), 0u);
}

TEST_F(WorkerTest, NoSpoolOrWorkerWhereTheFolderCannotHoldTheFile)
{
    const std::string longFolder = temp.path() + "/" + std::string(5000, 'k');
    // The spool file cannot be created under this folder, so no worker is started and no read
    // happens.
    setWorkingFolder(longFolder.c_str());
    EXPECT_FALSE(startSpoolAndWorkerWith(lines.source()));
    EXPECT_FALSE(isWorkerRunning(gWorker));
    EXPECT_FALSE(gSpool.open);
    EXPECT_EQ(lines.calls.load(), 0);
}

} // namespace
