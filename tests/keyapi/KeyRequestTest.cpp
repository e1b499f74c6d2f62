// A key call's body as a connector sends it, and as a hostile or careless one does: what is
// read, what is refused, and that a retry spelled differently is the same call.
#include "api/KeyRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

// An empty result means the body was accepted, so the tests below compare with "" for both
// outcomes.
std::string Refusal(const std::string& body) {
    const auto read = ReadKeyRequest(body);
    return std::holds_alternative<KeyRequestError>(read) ? std::get<KeyRequestError>(read).detail : "";
}

TEST(KeyRequest, AFullBodyIsReadAndDefaultsFillWhatIsLeftOut) {
    // The two raw strings join into one JSON object; the split only keeps the lines short.
    const auto full = ReadKeyRequest(
        R"({"room":"1203","guest":"张三","registration":"R1001","arrival":"2026-12-20T14:00:00",)"
        R"("departure":"2026-12-22T12:00:00","copies":2,"duplicate":true,"encoder":"2"})");
    // Checked first because std::get throws when the variant holds the error instead.
    ASSERT_TRUE(std::holds_alternative<KeyRequest>(full));
    const KeyRequest& request = std::get<KeyRequest>(full);
    EXPECT_EQ(request.room, "1203");
    EXPECT_EQ(request.guest, "张三");
    // Arrival is optional and has to be dereferenced, departure is not. Formatting both back shows
    // that the time survives reading and writing unchanged.
    EXPECT_EQ(FormatApiTime(*request.arrival), "2026-12-20T14:00:00");
    EXPECT_EQ(FormatApiTime(request.departure), "2026-12-22T12:00:00");
    EXPECT_EQ(request.copies, 2);
    EXPECT_TRUE(request.duplicate);
    EXPECT_EQ(request.encoder.value_or(""), "2");

    // Room and departure are enough. Copies then reads as 1, while arrival and encoder stay empty
    // rather than taking a made-up value.
    const auto least = ReadKeyRequest(R"({"room":"101203","departure":"2026-12-22T12:00:00"})");
    ASSERT_TRUE(std::holds_alternative<KeyRequest>(least));
    EXPECT_EQ(std::get<KeyRequest>(least).copies, 1);
    EXPECT_FALSE(std::get<KeyRequest>(least).arrival);
    EXPECT_FALSE(std::get<KeyRequest>(least).encoder);
}

TEST(KeyRequest, WhatCannotBeReadOneWayOnlyIsRefusedWithItsReason) {
    const struct {
        const char* body;
        const char* refusal;  // words the detail must hold
    } cases[] = {
        {"", "不是有效的 JSON"},
        {"[1,2]", "必须是 JSON 对象"},
        {R"({"room":"1203","departure":"2026-12-22T12:00:00",)", "不是有效的 JSON"},
        {R"({"departure":"2026-12-22T12:00:00"})", "缺少 room"},
        {R"({"room":"","departure":"2026-12-22T12:00:00"})", "room 不能为空"},
        {R"({"room":1203,"departure":"2026-12-22T12:00:00"})", "room 必须是字符串"},
        {R"({"room":"1203"})", "缺少 departure"},
        {R"({"room":"1203","departure":"2026-12-22 12:00:00"})", "departure 不是有效的时间"},
        {R"({"room":"1203","departure":"2026-12-22T12:00:00+08:00"})", "departure 不是有效的时间"},
        {R"({"room":"1203","departure":"2026-02-30T12:00:00"})", "departure 不是有效的时间"},
        {R"({"room":"1203","departure":"2026-12-22T12:00:00","copies":0})", "copies 必须是 1 到 9"},
        {R"({"room":"1203","departure":"2026-12-22T12:00:00","copies":10})", "copies 必须是 1 到 9"},
        {R"({"room":"1203","departure":"2026-12-22T12:00:00","copies":1.5})", "copies 必须是 1 到 9"},
        {R"({"room":"1203","departure":"2026-12-22T12:00:00","copies":"2"})", "copies 必须是 1 到 9"},
        {R"({"room":"1203","departure":"2026-12-22T12:00:00","duplicate":"false"})", "duplicate 必须是"},
        {R"({"room":"1203","departure":"2026-12-22T12:00:00","encoder":""})", "encoder 不能为空"},
        {R"({"room":"1203","departure":"2026-12-22T12:00:00","departue":"x"})", "未知字段: departue"},
        {R"({"room":"1203","room":"1204","departure":"2026-12-22T12:00:00"})", "字段重复: room"},
        {R"({"room":"1203","departure":"2026-12-22T12:00:00","guest":{"name":"x"}})", "guest 必须是字符串"},
        {R"({"room":"12\u00003","departure":"2026-12-22T12:00:00"})", "控制字符"},
        {R"({"room":"1203","departure":"2026-12-22T12:00:00","guest":"\ud800"})", "不是有效的 JSON"},
    };
    // Only part of the detail is matched, so its other words may change. A body that was wrongly
    // accepted gives "", in which no expected words are found, so it fails here too.
    for (const auto& c : cases) {
        EXPECT_NE(Refusal(c.body).find(c.refusal), std::string::npos)
            << c.body << " gave: " << Refusal(c.body);
    }
    // A name longer than a card keeps, counted in characters, not bytes.
    EXPECT_EQ(Refusal(R"({"room":"1203","departure":"2026-12-22T12:00:00","guest":")" + std::string(64, 'a') +
                      "\"}"),
              "");
    // Each 张 takes three bytes in UTF-8, so these 64 characters are 192 bytes and still pass.
    std::string chinese;
    for (int i = 0; i < 64; ++i) chinese += "张";
    EXPECT_EQ(Refusal(R"({"room":"1203","departure":"2026-12-22T12:00:00","guest":")" + chinese + "\"}"), "");
    // The 65th character is one too many.
    EXPECT_NE(Refusal(R"({"room":"1203","departure":"2026-12-22T12:00:00","guest":")" + chinese + "张\"}"),
              "");
    // Nesting deep enough to overflow a recursive reader is refused like any wrong type.
    const std::string deep = R"({"room":"1203","departure":"2026-12-22T12:00:00","guest":)" +
                             std::string(20000, '[') + std::string(20000, ']') + "}";
    // The brackets balance, so this is well-formed JSON 20000 arrays deep. Only a refusal is asked
    // for, whatever its words, and the test process must survive the reading.
    EXPECT_NE(Refusal(deep), "");
}

TEST(KeyRequest, ARetrySpelledAnotherWayIsTheSameCallAndAnyChangeIsAnother) {
    // A refused body makes std::get throw, so two refusals can never pass as equal calls.
    const auto canonical = [](const std::string& body) {
        return std::get<KeyRequest>(ReadKeyRequest(body)).Canonical();
    };
    // Copies and duplicate are left out here, so this form rests on their defaults.
    const std::string first =
        canonical(R"({"room":"1203","departure":"2026-12-22T12:00:00","guest":"张三"})");
    // Differs from the first in spacing, field order, escapes for 张三 and defaults written out.
    // They match only if the canonical form is built from the values read, not from the body's
    // text.
    EXPECT_EQ(first, canonical(R"( { "guest" : "\u5f20\u4e09", "departure":"2026-12-22T12:00:00",
                                     "room":"1203", "copies": 1, "duplicate": false } )"));
    // Here copies is 2 against the default 1, and below only the room differs; each must count as
    // another call.
    EXPECT_NE(first,
              canonical(R"({"room":"1203","departure":"2026-12-22T12:00:00","guest":"张三","copies":2})"));
    EXPECT_NE(first, canonical(R"({"room":"1204","departure":"2026-12-22T12:00:00","guest":"张三"})"));
}

TEST(KeyRequest, IdempotencyKeysAreOneToSixtyFourVisibleCharacters) {
    EXPECT_TRUE(IsIdempotencyKey("a"));
    // The tilde is the last visible ASCII character, and 64 is the greatest length allowed; 65 is
    // refused below.
    EXPECT_TRUE(IsIdempotencyKey(std::string(64, '~')));
    EXPECT_TRUE(IsIdempotencyKey("550e8400-e29b-41d4-a716-446655440000"));
    EXPECT_FALSE(IsIdempotencyKey(""));
    EXPECT_FALSE(IsIdempotencyKey(std::string(65, 'k')));
    // A space does not count as visible, nor does a tab. 键 is refused because its bytes lie
    // outside ASCII.
    EXPECT_FALSE(IsIdempotencyKey("two words"));
    EXPECT_FALSE(IsIdempotencyKey("键"));
    EXPECT_FALSE(IsIdempotencyKey("tab\there"));
}

}  // namespace
