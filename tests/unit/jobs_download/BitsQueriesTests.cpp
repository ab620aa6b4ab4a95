#include <gtest/gtest.h>

#include "jobs/BitsQueries.h"

namespace {

TEST(BitsQueries, StateMapping)
{
    struct Case {
        int bits;
        EnumJobState expected;
    };
    const Case kCases[] = {
        {BG_JOB_STATE_QUEUED, JobState_Running},
        {BG_JOB_STATE_CONNECTING, JobState_Running},
        {BG_JOB_STATE_TRANSFERRING, JobState_Running},
        {BG_JOB_STATE_SUSPENDED, JobState_Running},
        {BG_JOB_STATE_ERROR, JobState_Error},
        {BG_JOB_STATE_TRANSIENT_ERROR, JobState_Running},
        {BG_JOB_STATE_TRANSFERRED, JobState_Finished},
        {BG_JOB_STATE_ACKNOWLEDGED, JobState_Finished},
        {BG_JOB_STATE_CANCELLED, JobState_None},
        {9, JobState_None},
        {1000, JobState_None},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(c.expected, Jobs::MapBitsJobState(static_cast<BG_JOB_STATE>(c.bits)))
            << "BITS state " << c.bits;
}

TEST(BitsQueries, ProgressArithmetic)
{
    struct Case {
        UINT64 transferred, total;
        long expected;
    };
    const Case kCases[] = {
        {29, 100, 28},  // 0.29 * 100.0 is 28.999... in double precision: the quotient comes first
        {0, 100, 0},
        {100, 100, 100},
        {1, 3, 33},
        {50, 0, 0},                 // nothing to divide by
        {BG_SIZE_UNKNOWN, 100, 0},  // counts not known yet
        {10, BG_SIZE_UNKNOWN, 0},
        {0x300000000ULL, 0x400000000ULL, 75},  // counts past 32 bits
        {0xFFFFFFFFFFFFFFFEULL, 0xFFFFFFFFFFFFFFFEULL, 100},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(c.expected, Jobs::ComputeProgressPercent(c.transferred, c.total))
            << c.transferred << " of " << c.total;
}

TEST(BitsQueries, NoRecordedJobAsksNothing)
{
    IBackgroundCopyJob* job = reinterpret_cast<IBackgroundCopyJob*>(1);
    EXPECT_EQ(S_FALSE, Jobs::FindBitsJob(GUID_NULL, &job));
    EXPECT_EQ(nullptr, job);
}

}  // namespace
