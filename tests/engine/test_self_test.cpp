// The self-test on the simulated KT6581: a complete test writes its raw dump
// into the dump folder and answers true; every failure answers false and
// leaves the scanner closed and the session lock free.
#include "scan_road_fixture.h"

#include "self_test.h"

#include <fstream>

namespace {

using road::RoadFixture;

class SelfTest : public RoadFixture {
protected:
    void SetUp() override
    {
        RoadFixture::SetUp();
        dumpFolder_ = folder_.file("dump");
        ASSERT_EQ(::mkdir(dumpFolder_.c_str(), 0700), 0);
        gSelfTestDumpFolder = dumpFolder_;
    }
    void TearDown() override
    {
        gSelfTestDumpFolder.clear();
        RoadFixture::TearDown();
    }

    bool run()
    {
        ::testing::internal::CaptureStdout();
        const bool ok = runSelfTestEntry();
        printed_ = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(gUsbDevice.isOpen, 0) << "the scanner is closed";
        EXPECT_FALSE(isSessionBusy());
        return ok;
    }

    std::string dumpFolder_;
};

TEST_F(SelfTest, CompleteTestWritesTheDump)
{
    attach();
    const std::string dump = selfTestDumpPath();
    EXPECT_EQ(dump, dumpFolder_ + "/out_x3888_y900_b24.raw");
    // A planted link at the dump's name is not followed.
    const std::string target = folder_.file("target");
    { std::ofstream(target) << "keep"; }
    ASSERT_EQ(::symlink(target.c_str(), dump.c_str()), 0);

    const uint64_t t0 = clock_.nowUs();
    ASSERT_TRUE(run()) << printed_;
    EXPECT_LT(clock_.nowUs() - t0, 120'000'000u);
    EXPECT_EQ(printed_, "");
    struct stat st;
    ASSERT_EQ(::lstat(dump.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 10497600);
    std::ifstream keep(target);
    std::string text;
    std::getline(keep, text);
    EXPECT_EQ(text, "keep");
    // The lamp was on: the dump holds light, not only dark.
    std::ifstream in(dump, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(bytes.size(), 10497600u);
    EXPECT_GT(*std::max_element(bytes.begin(), bytes.end()), 100);
    EXPECT_TRUE(dev_->lampOn());
    EXPECT_EQ(dev_->protocolViolations(), 0u) << testing::PrintToString(dev_->violationNotes());
}

TEST_F(SelfTest, FailuresAnswerFalse)
{
    attach();
    // No scanner: nothing printed.
    dev_->setGone(true);
    EXPECT_FALSE(run());
    EXPECT_EQ(printed_, "");
    dev_->setGone(false);

    // A session runs: the test does not touch the scanner.
    const uint32_t opens = dev_->opens();
    ASSERT_TRUE(lockScanSession());
    EXPECT_FALSE(runSelfTestEntry());
    EXPECT_EQ(dev_->opens(), opens);
    unlockScanSession();

    // The dump cannot be created: the test scan fails.
    gSelfTestDumpFolder = folder_.file("missing");
    EXPECT_FALSE(run());
    EXPECT_EQ(printed_, "...Test Error(1)!!\n");
    gSelfTestDumpFolder = dumpFolder_;

    // The scanner leaves during the test scan: the dump is cut short.
    dev_->chip().options().goneAfterScanLines = 300;
    EXPECT_FALSE(run());
    EXPECT_EQ(printed_, "...Test Error(1)!!\n");
    struct stat st;
    ASSERT_EQ(::stat(selfTestDumpPath().c_str(), &st), 0);
    EXPECT_LT(st.st_size, 10497600);

    // Back again, the test passes.
    dev_->chip().options().goneAfterScanLines = -1;
    dev_->setGone(false);
    EXPECT_TRUE(run()) << printed_;
}

} // namespace
