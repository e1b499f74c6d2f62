// Framing and record text of the key-card link, without sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fias/FiasKeyService.h"
#include "fias/FiasRecord.h"

namespace {

using fias::Framer;
using fias::ParseRecord;
using fias::Record;
using Texts = std::vector<std::string>;

struct FramingCase {
    const char* name;
    Texts reads;   // what each read delivers
    Texts frames;  // every frame, in order, after all reads
};

TEST(FiasFraming, CutsTheStreamIntoFrames) {
    const std::string a = "\x02LS|DA261215|TI120000|\x03";
    const std::string b = "\x02KZ|KC1|WS3|\x03";
    // Control bytes count only in pairs: STX followed by ETX yields a frame even with nothing
    // between them, while an ETX with no frame open is dropped like the noise around it.
    const FramingCase cases[] = {
        {"one record in one read", {a}, {"LS|DA261215|TI120000|"}},
        {"two records in one read", {a + b}, {"LS|DA261215|TI120000|", "KZ|KC1|WS3|"}},
        {"one record over three reads", {"\x02KZ|K", "C1|WS", "3|\x03"}, {"KZ|KC1|WS3|"}},
        {"a record and the start of the next", {b + "\x02LA|", "\x03"}, {"KZ|KC1|WS3|", "LA|"}},
        {"bytes outside frames dropped", {"\r\nnoise" + b + "\x03more"}, {"KZ|KC1|WS3|"}},
        {"a second STX restarts the frame", {"\x02KZ|KC", b}, {"KZ|KC1|WS3|"}},
        {"an empty frame", {"\x02\x03"}, {""}},
    };
    for (const FramingCase& c : cases) {
        // Each case needs its own framer, because an unfinished frame is carried from one Feed to
        // the next and would leak into the following case.
        Framer framer;
        Texts frames;
        for (const std::string& read : c.reads) {
            // One Feed may return none, one or several frames, so they are collected across the
            // reads; "KZ|K", "C1|WS", "3|" gives a frame only on the third.
            for (std::string& frame : framer.Feed(read)) frames.push_back(std::move(frame));
        }
        EXPECT_EQ(frames, c.frames) << c.name;
    }
}

TEST(FiasFraming, DropsAnOverlongFrameWholeAndGoesOn) {
    Framer framer(8);
    // The literal is split because a hex escape takes every hex digit after it, so "\x020123..."
    // would not be an STX. Ten bytes exceed the limit of 8.
    EXPECT_EQ(framer.Feed("\x02"
                          "0123456789"),
              Texts{});
    // "abc" still belongs to the overlong frame, whose ETX ends the skipping; the next STX starts
    // afresh. The frame spans two reads but counts as one drop.
    EXPECT_EQ(framer.Feed("abc\x03\x02LA|\x03"), Texts{"LA|"});
    EXPECT_EQ(framer.Dropped(), 1u);
}

TEST(FiasRecordText, ReadsIdAndFieldsInAnyOrder) {
    std::string error;
    const auto record = ParseRecord("KR|WS3|KC1|RN102003|KTN|GNZhang San|XXignored|G#11122", error);
    ASSERT_TRUE(record) << error;
    EXPECT_EQ(record->Id(), "KR");
    EXPECT_EQ(record->Value("KC"), "1");
    EXPECT_EQ(record->Value("GN"), "Zhang San");
    EXPECT_EQ(record->Value("G#"), "11122");  // the last field without its closing '|'
    EXPECT_EQ(record->Get("DT"), std::nullopt);
    EXPECT_EQ(record->Get("XX"), "ignored");

    const auto bare = ParseRecord("LS", error);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->Fields().empty());

    const auto empty = ParseRecord("KD|RN|", error);
    ASSERT_TRUE(empty);
    // A field sent without a value is present and empty, unlike the absent DT above, which gives
    // nullopt.
    EXPECT_EQ(empty->Get("RN"), "");
}

TEST(FiasRecordText, RejectsWhatIsNoRecord) {
    // In order: no id, a short id, lower case, a digit in the id, no '|' after the id, a
    // one-character field, a control character.
    for (const char* text : {"", "K", "kr|KC1|", "K1|KC1|", "KRKC1|", "KR|K|", "KR|KC1\t|"}) {
        // Declared inside the loop so that a message left by an earlier text cannot satisfy the
        // check.
        std::string error;
        EXPECT_FALSE(ParseRecord(text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(FiasRecordText, WritesFieldsInOrderWithoutSeparatorsInValues) {
    Record record("KA");
    // A '|' inside a value would split the field when read back, so it is removed along with
    // control characters: "a|b\x01c" becomes "abc". An absent optional writes no field at all.
    record.Add("AS", "OK")
        .Add("CT",
             "a|b\x01"
             "c")
        .AddIf("KC", std::nullopt)
        .AddIf("WS", "3");
    EXPECT_EQ(record.Text(), "KA|ASOK|CTabc|WS3|");
    EXPECT_EQ(fias::Frame(record.Text()), "\x02KA|ASOK|CTabc|WS3|\x03");
}

TEST(FiasLinkStart, AnswersDescriptionRecordsAndAlive) {
    Texts texts;
    for (const Record& r : fias::LinkStartAnswers(platform::MakeDateTime(2026, 12, 15, 9, 5, 7), "1.0.0")) {
        texts.push_back(r.Text());
    }
    // The order is part of the check. FL packs two-character field ids without separators, so
    // "FLASCT" lists AS and CT.
    const Texts expected = {
        "LD|DA261215|TI090507|V#1.0.0|IFDL|", "LR|RIKR|FLKCKTRNWSGAGDDTG#GNIDK#|", "LR|RIKD|FLKCRNWSG#ID|",
        "LR|RIKZ|FLKCWSASCTRNGDDTG#GNDATI|",  "LR|RIKA|FLASCTKCWSG#DATI|",         "LA|DA261215|TI090507|",
    };
    EXPECT_EQ(texts, expected);
}

TEST(FiasDeparture, ReadsDateAndTime) {
    EXPECT_EQ(fias::DepartureTime("261217", "12:00"), platform::MakeDateTime(2026, 12, 17, 12, 0));
    EXPECT_EQ(fias::DepartureTime("270101", "0830"), platform::MakeDateTime(2027, 1, 1, 8, 30));
    // Each pair breaks one rule. 260230 has six digits and a valid month, yet is refused because
    // February has no 30th.
    for (const auto& [date, time] : std::vector<std::pair<std::string, std::string>>{{"", "12:00"},
                                                                                     {"261317", "12:00"},
                                                                                     {"260230", "12:00"},
                                                                                     {"261217", "24:00"},
                                                                                     {"261217", "12-00"},
                                                                                     {"26121", "12:00"},
                                                                                     {"261217", ""}}) {
        EXPECT_EQ(fias::DepartureTime(date, time), std::nullopt) << date << " " << time;
    }
}

}  // namespace
