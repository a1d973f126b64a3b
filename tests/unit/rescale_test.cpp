/*
 * Runs RescalePacketTimestamps on a packet filled from a table row and compares pts, dts and
 * duration with the values that row expects. Each row becomes a test of its own, named after it.
 * Fields unrelated to time get marker values first, to show that they come through unchanged.
 */
#include <gtest/gtest.h>

#include "transfer/rescale.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace {

// The name becomes part of a test name, so it must be unique in the table and hold only letters,
// digits and underscores.
struct Case {
    const char* name;
    AVRational from, to;
    int64_t pts, dts, duration;
    int64_t wantPts, wantDts, wantDuration;
};

// 45 ticks of 1/20 s are 2.25 s, or 22.5 ticks of 1/10 s, giving 23, and -45 gives -23. Only a
// positive duration is converted: -90 stays -90.
const Case kCases[] = {
    {"ninetieth_to_tenth", {1, 90}, {1, 10}, 900, 450, 90, 100, 50, 10},
    {"half_rounds_up", {1, 20}, {1, 10}, 45, 45, 45, 23, 23, 23},
    {"negative_half_rounds_away_from_zero", {1, 20}, {1, 10}, -45, -45, 4, -23, -23, 2},
    {"below_half_rounds_down", {1, 20}, {1, 10}, 44, 44, 44, 22, 22, 22},
    {"unset_pts_stays_unset", {1, 90000}, {1, 1000}, AV_NOPTS_VALUE, 180000, 3600,
     AV_NOPTS_VALUE, 2000, 40},
    {"unset_dts_stays_unset", {1, 90000}, {1, 1000}, 180000, AV_NOPTS_VALUE, 0,
     2000, AV_NOPTS_VALUE, 0},
    {"zero_duration_stays", {1, 90}, {1, 10}, 900, 900, 0, 100, 100, 0},
    {"negative_duration_stays", {1, 90}, {1, 10}, 900, 900, -90, 100, 100, -90},
    {"equal_bases_change_nothing", {1, 1000}, {1, 1000}, 12345, 12340, 40, 12345, 12340, 40},
    {"coarse_to_fine", {1, 1000}, {1, 90000}, 40, 0, 40, 3600, 0, 3600},
};

class RescaleTest : public ::testing::TestWithParam<Case> {};

TEST_P(RescaleTest, ConvertsSetTimestampsOnly)
{
    const Case& c = GetParam();
    AVPacket* packet = av_packet_alloc();
    ASSERT_NE(packet, nullptr);
    packet->pts = c.pts;
    packet->dts = c.dts;
    packet->duration = c.duration;
    packet->pos = 777;
    packet->flags = AV_PKT_FLAG_KEY;
    packet->stream_index = 1;

    RescalePacketTimestamps(packet, c.from, c.to);

    EXPECT_EQ(packet->pts, c.wantPts);
    EXPECT_EQ(packet->dts, c.wantDts);
    EXPECT_EQ(packet->duration, c.wantDuration);
    // Nothing else of the packet is touched.
    EXPECT_EQ(packet->pos, 777);
    EXPECT_EQ(packet->flags, AV_PKT_FLAG_KEY);
    EXPECT_EQ(packet->stream_index, 1);
    av_packet_free(&packet);
}

INSTANTIATE_TEST_SUITE_P(Table, RescaleTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return p.param.name; });

}  // namespace
