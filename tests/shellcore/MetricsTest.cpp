// The metrics registry's text format and health, as a scraper and a probe read them.
#include <gtest/gtest.h>

#include <string>

#include "shell/MessageHandler.h"
#include "shell/Metrics.h"

namespace {

bool Contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST(Metrics, HistogramBucketsAreCumulativeAndLabelsEscaped) {
    MetricsRegistry registry;
    // 0.004 s falls under the 0.005 bound, 0.3 between 0.25 and 0.5, and 12 above 10, so the
    // cumulative counts checked below run 1, 1, 2, 2 and 3, and only +Inf takes in the last
    // request. The sum is 0.004 + 0.3 + 12 = 12.304.
    registry.RecordRequest("ReadCard", "200", 0.004);
    registry.RecordRequest("ReadCard", "200", 0.3);
    registry.RecordRequest("ReadCard", "500", 12);
    // The encoder name holds a quote, a backslash and a newline. Left raw inside a label value,
    // each would break the line-based text format, so Render has to write each as a two-character
    // escape.
    registry.RecordEncoderCall("C\"O\\M\n1", "read", false);
    const std::string text = registry.Render();
    EXPECT_TRUE(Contains(text, "vorpade_requests_total{type=\"ReadCard\",result=\"200\"} 2\n")) << text;
    EXPECT_TRUE(Contains(text, "vorpade_request_duration_seconds_bucket{type=\"ReadCard\",le=\"0.005\"} 1\n"))
        << text;
    EXPECT_TRUE(Contains(text, "vorpade_request_duration_seconds_bucket{type=\"ReadCard\",le=\"0.25\"} 1\n"))
        << text;
    EXPECT_TRUE(Contains(text, "vorpade_request_duration_seconds_bucket{type=\"ReadCard\",le=\"0.5\"} 2\n"))
        << text;
    EXPECT_TRUE(Contains(text, "vorpade_request_duration_seconds_bucket{type=\"ReadCard\",le=\"10\"} 2\n"))
        << text;
    EXPECT_TRUE(Contains(text, "vorpade_request_duration_seconds_bucket{type=\"ReadCard\",le=\"+Inf\"} 3\n"))
        << text;
    EXPECT_TRUE(Contains(text, "vorpade_request_duration_seconds_sum{type=\"ReadCard\"} 12.304\n")) << text;
    EXPECT_TRUE(Contains(text, "encoder=\"C\\\"O\\\\M\\n1\"")) << text;
    EXPECT_TRUE(Contains(text, "# TYPE vorpade_request_duration_seconds histogram\n")) << text;
    EXPECT_FALSE(Contains(text, "vorpade_card_counter")) << "no counter before the driver reports one";
    EXPECT_FALSE(Contains(text, "vorpade_fias_link")) << "no link state without a FIAS link";

    // The two flags become separate gauges, since a link can be connected while it is not yet
    // established. A later call replaces both values.
    registry.SetFiasLink(true, false);
    EXPECT_TRUE(Contains(registry.Render(), "vorpade_fias_link_connected 1\n")) << registry.Render();
    EXPECT_TRUE(Contains(registry.Render(), "vorpade_fias_link_established 0\n")) << registry.Render();
    registry.SetFiasLink(true, true);
    EXPECT_TRUE(Contains(registry.Render(), "vorpade_fias_link_established 1\n")) << registry.Render();
}

TEST(Metrics, HealthNeedsTheListenerAndEveryEncoder) {
    MetricsRegistry registry;
    // A fresh registry is unhealthy: the listener counts as down until SetListenerUp(true).
    EXPECT_EQ(registry.Health().reason, "监听服务器未运行");
    registry.SetListenerUp(true);
    EXPECT_TRUE(registry.Health().healthy);  // no encoder: the police and member kinds
    registry.SetEncoderOpen("COM1", true);
    // One closed port is enough to fail the whole check, and the reason names just that port, not
    // the open COM1.
    registry.SetEncoderOpen("COM2", false);
    EXPECT_FALSE(registry.Health().healthy);
    EXPECT_EQ(registry.Health().reason, "读卡器端口未打开: COM2");
    registry.SetEncoderOpen("COM2", true);
    EXPECT_TRUE(registry.Health().healthy);
}

TEST(Metrics, ResultLabelOfAReply) {
    HandlerReply none;
    EXPECT_EQ(none.ResultLabel(), "none");
    HandlerReply withoutCode;
    // Bytes without a result code give "sent"; where a code is set, the code itself is the label.
    withoutCode.bytes = "<PoliceResponse></PoliceResponse>";
    EXPECT_EQ(withoutCode.ResultLabel(), "sent");
    for (const char* code : {"200", "400", "409", "500"}) {
        HandlerReply coded;
        coded.bytes = "x";
        coded.resultCode = code;
        EXPECT_EQ(coded.ResultLabel(), code);
    }
}

}  // namespace
